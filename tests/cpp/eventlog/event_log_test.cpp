// Event log: the JSON line of an event, the file it is appended to, spans,
// and the window kept in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "eventlog/event_log.h"

namespace kel::eventlog {
namespace {

// Exercises the event log: append turns an event into a JSON line for the file, if the log has a
// path, and keeps the event in a bounded window in memory. Spans are opened with start_span, whose
// returned id carries a UUID and a position, and are then finished and looked up by that id. Where
// stamps set by the log are checked, a manual clock is installed for the scope of the test, so
// that they can be compared exactly with values from at().
core::Timestamp at(std::int64_t seconds, std::uint32_t nanos) {
  return {seconds, nanos};
}

TEST(EventLog, JsonLineCases) {
  struct Case {
    const char* name;
    ExecutionEvent event;
    const char* line;
  };
  const Case cases[] = {
      {"no ids, empty data",
       {EventKind::proposal_received, std::nullopt, std::nullopt, {}, at(0, 0)},
       R"({"kind":"proposal_received","data":{},"timestamp":"1970-01-01T00:00:00Z"})"},
      {"both ids, half second",
       {EventKind::action_failed, "a1", "p1", {{"error", "x"}}, at(43200, 500000000)},
       R"({"kind":"action_failed","action_id":"a1","proposal_id":"p1","data":{"error":"x"},"timestamp":"1970-01-01T12:00:00.500Z"})"},
      {"proposal only, microseconds, escapes and numbers",
       {EventKind::replan_exhausted,
        std::nullopt,
        "p",
        {{"n", 1.0}, {"s", "a\"\\\n\x01\xC3\xA9"}},
        at(0, 123456000)},
       "{\"kind\":\"replan_exhausted\",\"proposal_id\":\"p\",\"data\":{\"n\":1.0,\"s\":"
       "\"a\\\"\\\\\\n\\u0001\xC3\xA9\"},"
       "\"timestamp\":\"1970-01-01T00:00:00.123456Z\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_json_line(c.event), c.line) << c.name;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps newlines as written; a file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and is copied to dir_
    // only afterwards.
    char pattern[] = "/tmp/kel-eventlog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(EventLogFile, AppendsOneLinePerEventInOrder) {
  core::ManualClock clock(at(0, 0));
  core::ScopedClock use(clock);
  std::filesystem::path path = dir_ / "events.jsonl";
  EventLog log(path);
  log.append(EventKind::state_snapshot, std::nullopt, "p", {});
  log.append(EventKind::state_rollback, std::nullopt, "p", {});
  EXPECT_EQ(log.event_count(), 2u);
  // The log is still open here, so its lines must reach the file without waiting for the log to be
  // destroyed.
  EXPECT_EQ(read_file(path),
            "{\"kind\":\"state_snapshot\",\"proposal_id\":\"p\",\"data\":{},\"timestamp\":\"1970-"
            "01-01T00:00:00Z\"}\n"
            "{\"kind\":\"state_rollback\",\"proposal_id\":\"p\",\"data\":{},\"timestamp\":\"1970-"
            "01-01T00:00:00Z\"}\n");
}

TEST_F(EventLogFile, UnwritablePathStillKeepsTheEvent) {
  // The parent directory does not exist and the log does not create it; the event is kept in
  // memory regardless.
  std::filesystem::path path = dir_ / "missing" / "events.jsonl";
  EventLog log(path);
  const ExecutionEvent& event =
      log.append(EventKind::consolidated, std::nullopt, std::nullopt, {{"k", 1}});
  EXPECT_EQ(event.kind, EventKind::consolidated);
  EXPECT_EQ(log.event_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EventLog, KindNamesFollowTheirPositions) {
  EXPECT_EQ(event_kind_name(EventKind::proposal_received), "proposal_received");
  EXPECT_EQ(event_kind_name(EventKind::state_changed), "state_changed");
  EXPECT_EQ(event_kind_name(EventKind::replan_exhausted), "replan_exhausted");
  // An enumerator inserted or removed ahead of this one changes the 17 and fails here.
  EXPECT_EQ(static_cast<int>(EventKind::consolidated), 17);
}

TEST(EventLog, SpansStartOpenAndFinishById) {
  core::ManualClock clock(at(100, 0));
  core::ScopedClock use(clock);
  EventLog log;
  const core::Uuid trace = core::new_uuid_v4_bytes();
  SpanId outer = log.start_span("proposal.execute", trace, std::nullopt, {});
  SpanId inner = log.start_span("action.process", trace, outer.uuid, {{"action_id", "a"}});
  EXPECT_EQ(core::uuid_text(outer.uuid).size(), 36u);
  EXPECT_NE(outer.uuid, inner.uuid);
  // The unknown UUID must not finish whatever span sits at position 0; outer is checked to be open
  // further down.
  log.finish_span(SpanId{core::new_uuid_v4_bytes(), 0}, SpanStatus::ok);  // never started
  clock.set(at(101, 0));
  log.finish_span(inner, SpanStatus::error);
  const SpanRecord* done = log.find_span(inner);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, SpanStatus::error);
  EXPECT_EQ(done->ended_at, at(101, 0));
  EXPECT_EQ(done->parent_span_id, outer.uuid);
  EXPECT_EQ(done->trace_id, trace);
  EXPECT_EQ(done->name, "action.process");
  // Finishing a child leaves its parent open.
  const SpanRecord* open = log.find_span(outer);
  EXPECT_EQ(open->status, SpanStatus::unset);
  EXPECT_FALSE(open->ended_at.has_value());
  clock.set(at(102, 0));
  log.finish_span(inner, SpanStatus::ok);  // finishing again overwrites
  EXPECT_EQ(log.find_span(inner)->status, SpanStatus::ok);
  EXPECT_EQ(log.find_span(inner)->ended_at, at(102, 0));
  EXPECT_EQ(log.spans().size(), 2u);
  // An id whose position is off is still found by its UUID.
  EXPECT_EQ(log.find_span(SpanId{inner.uuid, 0}), done);
}

TEST(EventLog, SpanNamesAreHeldOncePerName) {
  EventLog log;
  const core::Uuid trace = core::new_uuid_v4_bytes();
  std::string name = "action.state_write";
  SpanId first = log.start_span(name, trace, std::nullopt, {});
  // Had the log kept a view of the caller's string, the first span's name would no longer read the
  // same.
  name = "changed by the caller";
  SpanId second = log.start_span("action.state_write", trace, std::nullopt, {});
  EXPECT_EQ(log.find_span(first)->name, "action.state_write");
  // Equal data pointers mean one shared copy, not just equal text.
  EXPECT_EQ(log.find_span(first)->name.data(), log.find_span(second)->name.data());
}

TEST(EventLog, KeepsAWindowOfRecentEventsAndSpansAndCountsEveryEvent) {
  EventLog log;
  const core::Uuid trace = core::new_uuid_v4_bytes();
  const SpanId first = log.start_span("proposal.execute", trace, std::nullopt, {});
  SpanId last = first;
  // Together with first this makes kSpanWindow + 1 spans, one more than fits, so first is dropped.
  for (std::size_t i = 0; i < kSpanWindow; ++i)
    last = log.start_span("action.process", trace, first.uuid, {});
  const std::uint64_t total = kEventWindow + 5;
  for (std::uint64_t i = 0; i < total; ++i)
    log.append(EventKind::action_succeeded, std::nullopt, std::nullopt, {{"n", i}});

  EXPECT_EQ(log.event_count(), total);
  ASSERT_EQ(log.events().size(), kEventWindow);
  // Events 0 to 4 have left the window, so the oldest one kept is number 5.
  EXPECT_EQ(log.events().front().data.at("n"), json::Value(std::uint64_t{5}));
  EXPECT_EQ(log.events().back().data.at("n"), json::Value(total - 1));

  EXPECT_EQ(log.spans().size(), kSpanWindow);
  EXPECT_EQ(log.find_span(first), nullptr);
  log.finish_span(first, SpanStatus::ok);  // gone from the window: nothing changes
  log.finish_span(last, SpanStatus::error);
  ASSERT_NE(log.find_span(last), nullptr);
  EXPECT_EQ(log.find_span(last)->status, SpanStatus::error);
  EXPECT_EQ(&log.spans().back(), log.find_span(last));
}

}  // namespace
}  // namespace kel::eventlog
