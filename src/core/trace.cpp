/*
 * Hands events and span changes to the one installed sink, on the emitting thread and under the
 * slot's mutex. A relaxed flag check comes first, so the lock is taken only when a sink seems to
 * be present. A per-thread span id supplies the parent for whatever that thread emits next. The
 * capture sink turns the borrowed views into owned records, guarded by a mutex of its own.
 */
#include "core/trace.h"

#include <algorithm>
#include <atomic>

namespace kel::core {

namespace {

// The installed sink. `enabled` mirrors `sink != nullptr` for the lock-free
// check. Delivery holds the lock, so removing a sink waits until no call is
// inside it. (A reader-writer lock would let a steady stream of deliveries
// starve the removal.)
struct SinkSlot {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  TraceSink* sink = nullptr;
};

// Constant-initialised, so code running during static initialisation can already emit or install a
// sink.
constinit SinkSlot sink_slot;

// Starts at 1 because id 0 marks an inactive span and a missing parent.
std::atomic<std::uint64_t> next_span_id{1};
thread_local std::uint64_t current_span_id = 0;

template <class Deliver>
void deliver(Deliver&& to_sink) {
  SinkSlot& slot = sink_slot;
  std::lock_guard lock(slot.mutex);
  // Checked again under the lock: the sink may have been removed since the caller read the flag.
  if (slot.sink != nullptr) to_sink(*slot.sink);
}

TraceField::Value own_value(const TraceValue::View& view) {
  return std::visit(
      [](const auto& value) -> TraceField::Value {
        // Text is the only borrowed alternative and needs a copy; the others pass through with
        // their type unchanged.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
          return std::string(value);
        } else {
          return value;
        }
      },
      view);
}

}  // namespace

std::vector<TraceField> own_fields(TraceFieldArgs fields) {
  std::vector<TraceField> owned;
  owned.reserve(fields.size());
  for (const TraceFieldArg& field : fields) {
    owned.push_back({std::string(field.name), own_value(field.value.view())});
  }
  return owned;
}

bool tracing_enabled() {
  // Relaxed is enough, since the sink pointer itself is read only under the mutex. A stale answer
  // can skip a delivery or cost a lock, but cannot lead to a removed sink.
  return sink_slot.enabled.load(std::memory_order_relaxed);
}

void trace_event(TraceLevel level, std::string_view target, std::string_view message,
                 TraceFieldArgs fields) {
  if (!tracing_enabled()) return;
  const TraceEventView event{current_span_id, level, target, message, fields};
  deliver([&](TraceSink& sink) { sink.on_event(event); });
}

TraceSpan::TraceSpan(TraceLevel level, std::string_view target, std::string_view name,
                     TraceFieldArgs fields) {
  if (!tracing_enabled()) return;
  // With span 7 current, a new span given id 8 stores parent 7 and becomes current; closing it
  // makes 7 current again.
  id_ = next_span_id.fetch_add(1, std::memory_order_relaxed);
  parent_id_ = current_span_id;
  current_span_id = id_;
  const TraceSpanOpen open{id_, parent_id_, level, target, name, fields};
  deliver([&](TraceSink& sink) { sink.on_span_open(open); });
}

TraceSpan::~TraceSpan() {
  if (id_ == 0) return;
  // Only the span that is current on this thread hands nesting back.
  if (current_span_id == id_) current_span_id = parent_id_;
  // Goes to the sink installed now, which may differ from the one that saw the span open.
  deliver([&](TraceSink& sink) { sink.on_span_close(id_, status_); });
}

void TraceSpan::record(TraceFieldArgs fields) {
  if (id_ == 0) return;
  deliver([&](TraceSink& sink) { sink.on_span_record(id_, fields); });
}

ScopedTraceSink::ScopedTraceSink(TraceSink& sink) {
  SinkSlot& slot = sink_slot;
  std::lock_guard lock(slot.mutex);
  previous_ = slot.sink;
  slot.sink = &sink;
  slot.enabled.store(true, std::memory_order_relaxed);
}

ScopedTraceSink::~ScopedTraceSink() {
  SinkSlot& slot = sink_slot;
  std::lock_guard lock(slot.mutex);
  slot.sink = previous_;
  // Stays true when an outer guard's sink takes over again.
  slot.enabled.store(previous_ != nullptr, std::memory_order_relaxed);
}

void TraceCapture::on_event(const TraceEventView& event) {
  // The views are copied before locking, which keeps the string and field allocations outside the
  // mutex.
  Event owned{event.span_id, event.level, std::string(event.target), std::string(event.message),
              own_fields(event.fields)};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(owned));
}

void TraceCapture::on_span_open(const TraceSpanOpen& span) {
  Span owned{span.id,
             span.parent_id,
             span.level,
             std::string(span.target),
             std::string(span.name),
             own_fields(span.fields)};
  std::lock_guard lock(mutex_);
  spans_.push_back(std::move(owned));
}

// The result points into `spans_`, so it must not be used after the lock is released or a span is
// added.
TraceCapture::Span* TraceCapture::find_span(std::uint64_t id) {
  auto span = std::find_if(spans_.begin(), spans_.end(),
                           [&](const Span& candidate) { return candidate.id == id; });
  return span == spans_.end() ? nullptr : &*span;
}

void TraceCapture::on_span_close(std::uint64_t id, TraceSpanStatus status) {
  std::lock_guard lock(mutex_);
  Span* span = find_span(id);
  if (span == nullptr) return;  // opened before this capture was installed
  span->closed = true;
  span->status = status;
}

void TraceCapture::on_span_record(std::uint64_t id, TraceFieldArgs fields) {
  std::vector<TraceField> recorded = own_fields(fields);
  std::lock_guard lock(mutex_);
  Span* span = find_span(id);
  if (span == nullptr) return;
  // Recording b=3, a=2 on a span holding a=1 gives a=2, b=3: a held field keeps its place, a new
  // one goes to the end. A name repeated within one call ends with its last value.
  for (TraceField& field : recorded) {
    auto held = std::find_if(span->fields.begin(), span->fields.end(),
                             [&](const TraceField& f) { return f.name == field.name; });
    if (held != span->fields.end()) {
      held->value = std::move(field.value);
    } else {
      span->fields.push_back(std::move(field));
    }
  }
}

std::vector<TraceCapture::Event> TraceCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Returns a snapshot; spans still open appear with `closed` false.
std::vector<TraceCapture::Span> TraceCapture::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

}  // namespace kel::core
