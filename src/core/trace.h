// Process-wide structured diagnostics: trace events and spans.
//
// An event has a level, a target (the component path, such as
// "kel_engine::executor"), a message and named fields; a span has a level,
// target, dotted name ("action.process") and fields (given when it opens or
// recorded while it is open), is open from its construction to its
// destruction, and closes with a status. Spans nest per
// thread: events and spans opened on a thread while a span is open there name
// it as their parent.
//
// Nothing receives diagnostics unless a sink is installed, and then only one
// sink does (a newer installation hides an older one until it is removed).
// Without a sink every call costs one relaxed atomic load; field arguments are
// views and are copied only by a sink that keeps them. All functions are
// thread-safe. Deliveries to the sink are serialised, and removing a sink
// waits for the one in progress; a sink must not emit diagnostics itself.
//
// A span held across a suspension that resumes on another thread is still
// reported, but the per-thread nesting can then name the wrong parent for
// records made meanwhile; such code should open spans only around work that
// stays on one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kel::core {

enum class TraceLevel { trace, debug, info, warn, error };
enum class TraceSpanStatus { unset, ok, error };

// A borrowed field value: text, integer, float or flag.
class TraceValue {
 public:
  using View = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  TraceValue(std::string_view text) : view_(text) {}
  TraceValue(const char* text) : view_(std::string_view(text)) {}
  TraceValue(const std::string& text) : view_(std::string_view(text)) {}
  TraceValue(bool flag) : view_(flag) {}
  TraceValue(double number) : view_(number) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) TraceValue(T number) {
    if constexpr (std::is_signed_v<T>) {
      view_ = static_cast<std::int64_t>(number);
    } else {
      view_ = static_cast<std::uint64_t>(number);
    }
  }

  const View& view() const { return view_; }

 private:
  View view_;
};

struct TraceFieldArg {
  std::string_view name;
  TraceValue value;
};
using TraceFieldArgs = std::initializer_list<TraceFieldArg>;

// An owned field, as a sink keeps it.
struct TraceField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  std::string name;
  Value value;

  friend bool operator==(const TraceField&, const TraceField&) = default;
};
std::vector<TraceField> own_fields(TraceFieldArgs fields);

// What a sink is told about a span when it opens. Span ids are unique within
// the process and never 0; parent 0 means none.
struct TraceSpanOpen {
  std::uint64_t id;
  std::uint64_t parent_id;
  TraceLevel level;
  std::string_view target;
  std::string_view name;
  TraceFieldArgs fields;
};

struct TraceEventView {
  std::uint64_t span_id;  // the enclosing span, 0 for none
  TraceLevel level;
  std::string_view target;
  std::string_view message;
  TraceFieldArgs fields;
};

// Receives diagnostics from any thread, possibly concurrently.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void on_event(const TraceEventView& event) = 0;
  virtual void on_span_open(const TraceSpanOpen& span) = 0;
  virtual void on_span_close(std::uint64_t id, TraceSpanStatus status) = 0;
  // Fields given to an open span after it opened; a field of a name the span
  // already holds replaces its value. Sinks that keep no fields ignore them.
  virtual void on_span_record(std::uint64_t /*id*/, TraceFieldArgs /*fields*/) {}
};

// Whether a sink is installed: callers may skip preparing fields when not.
bool tracing_enabled();

void trace_event(TraceLevel level, std::string_view target, std::string_view message,
                 TraceFieldArgs fields = {});

// A span, open for the lifetime of the object. A span made while no sink is
// installed stays inactive: nothing about it is reported, even if a sink is
// installed before it closes.
class TraceSpan {
 public:
  TraceSpan(TraceLevel level, std::string_view target, std::string_view name,
            TraceFieldArgs fields = {});
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

  // The status reported when the span closes; unset unless set.
  void set_status(TraceSpanStatus status) { status_ = status; }
  // Adds fields to the open span (or sets those it holds); nothing when inactive.
  void record(TraceFieldArgs fields);
  std::uint64_t id() const { return id_; }  // 0 when inactive

 private:
  std::uint64_t id_ = 0;
  std::uint64_t parent_id_ = 0;
  TraceSpanStatus status_ = TraceSpanStatus::unset;
};

// Installs a sink for the lifetime of the guard; the sink must outlive it.
// Guards must be released in reverse order of installation.
class ScopedTraceSink {
 public:
  explicit ScopedTraceSink(TraceSink& sink);
  ~ScopedTraceSink();
  ScopedTraceSink(const ScopedTraceSink&) = delete;
  ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

 private:
  TraceSink* previous_;
};

// A sink that records everything it is given, in order, for tests to read.
class TraceCapture : public TraceSink {
 public:
  struct Event {
    std::uint64_t span_id;
    TraceLevel level;
    std::string target;
    std::string message;
    std::vector<TraceField> fields;
  };
  struct Span {
    std::uint64_t id;
    std::uint64_t parent_id;
    TraceLevel level;
    std::string target;
    std::string name;
    std::vector<TraceField> fields;
    bool closed = false;
    TraceSpanStatus status = TraceSpanStatus::unset;
  };

  void on_event(const TraceEventView& event) override;
  void on_span_open(const TraceSpanOpen& span) override;
  void on_span_close(std::uint64_t id, TraceSpanStatus status) override;
  void on_span_record(std::uint64_t id, TraceFieldArgs fields) override;

  std::vector<Event> events() const;  // in emission order
  std::vector<Span> spans() const;    // in opening order

 private:
  Span* find_span(std::uint64_t id);  // callers hold mutex_

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Span> spans_;
};

// A capture installed for the lifetime of the object.
class ScopedTraceCapture : public TraceCapture {
 public:
  ScopedTraceCapture() : installed_(*this) {}

 private:
  ScopedTraceSink installed_;
};

}  // namespace kel::core
