/*
 * Checks how trace spans and events reach an installed capture and how they are tied together. A
 * capture is a sink for the whole process while it is in scope, and the newest one hides those
 * before it. The current span, by contrast, is kept per thread, and events and new spans take it
 * as their parent. Since the sink is shared state, a test that starts without one relies on
 * earlier captures having been destroyed.
 */
#include "core/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace kel::core {
namespace {

constexpr std::string_view kTarget = "kel_engine::executor";

// Without a sink a span gets id 0, the same value that stands for no parent, and emitting an event
// is simply a no-op.
TEST(Trace, NothingIsRecordedWithoutASink) {
  EXPECT_FALSE(tracing_enabled());
  TraceSpan span(TraceLevel::info, kTarget, "proposal.execute", {{"proposal_id", "p1"}});
  EXPECT_EQ(span.id(), 0u);
  trace_event(TraceLevel::info, kTarget, "action completed");
}

// The inner scopes decide which span is current at each event: the first event falls in the inner
// span, the second in the outer one after the inner has closed, and the third in none. Ids are
// saved while the spans live because they are compared after both have ended.
TEST(Trace, CaptureRecordsNestingFieldsAndStatuses) {
  ScopedTraceCapture capture;
  ASSERT_TRUE(tracing_enabled());
  std::uint64_t outer_id = 0, inner_id = 0;
  {
    TraceSpan outer(TraceLevel::info, kTarget, "proposal.execute",
                    {{"proposal_id", std::string("p1")}, {"action_count", 2u}});
    outer_id = outer.id();
    {
      TraceSpan inner(TraceLevel::info, kTarget, "action.process",
                      {{"action_id", "a1"}, {"tool", "none"}});
      inner_id = inner.id();
      trace_event(
          TraceLevel::info, kTarget, "action completed",
          {{"status", "Succeeded"}, {"duration_ms", 1.5}, {"retries", -1}, {"cached", true}});
      inner.set_status(TraceSpanStatus::error);
    }
    trace_event(TraceLevel::warn, "kel_inference", "after the action");
    outer.set_status(TraceSpanStatus::ok);
  }
  trace_event(TraceLevel::debug, "kel_inference", "outside");

  const auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are listed in the order they opened: the outer one closes last but comes first.
  EXPECT_EQ(spans[0].name, "proposal.execute");
  EXPECT_EQ(spans[0].id, outer_id);
  EXPECT_EQ(spans[0].parent_id, 0u);
  // Fields compare by stored type as well as by value, so the literal 2u has to arrive as a 64-bit
  // unsigned integer, and -1 further down as a signed one.
  EXPECT_EQ(spans[0].fields, (std::vector<TraceField>{{"proposal_id", std::string("p1")},
                                                      {"action_count", std::uint64_t{2}}}));
  EXPECT_TRUE(spans[0].closed);
  EXPECT_EQ(spans[0].status, TraceSpanStatus::ok);
  EXPECT_EQ(spans[1].name, "action.process");
  EXPECT_EQ(spans[1].parent_id, outer_id);
  EXPECT_EQ(spans[1].status, TraceSpanStatus::error);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "action completed");
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].span_id, inner_id);
  EXPECT_EQ(events[0].fields, (std::vector<TraceField>{{"status", std::string("Succeeded")},
                                                       {"duration_ms", 1.5},
                                                       {"retries", std::int64_t{-1}},
                                                       {"cached", true}}));
  EXPECT_EQ(events[1].span_id, outer_id);
  EXPECT_EQ(events[1].level, TraceLevel::warn);
  // Both spans had ended by then, so the event belongs to none.
  EXPECT_EQ(events[2].span_id, 0u);
}

// Recording a key that exists replaces its value in place: max_tokens goes from 64 to 8 and stays
// first, while new keys are appended in the order they arrive.
TEST(Trace, FieldsRecordedIntoAnOpenSpanAddToOrReplaceItsFields) {
  TraceSpan inactive(TraceLevel::info, kTarget, "before");
  inactive.record({{"ignored", 1u}});  // no sink saw it open: nothing to tell
  ScopedTraceCapture capture;
  {
    TraceSpan span(TraceLevel::info, "kel_inference", "inference.generate", {{"max_tokens", 64u}});
    span.record({{"model", "m"}, {"max_tokens", 8u}});
    span.record({{"latency_ms", 12u}});
  }
  const auto spans = capture.spans();
  // Only one span is listed, so the inactive one left no trace although it is still alive while
  // the capture runs.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].fields, (std::vector<TraceField>{{"max_tokens", std::uint64_t{8}},
                                                      {"model", std::string("m")},
                                                      {"latency_ms", std::uint64_t{12}}}));
  EXPECT_TRUE(spans[0].closed);
}

TEST(Trace, SpansBelongToTheSinkThatSawThemOpen) {
  TraceSpan before(TraceLevel::info, kTarget, "before");  // inactive: no sink yet
  ScopedTraceCapture outer;
  // Held by pointer so that it can be ended inside the inner scope, at a moment when another
  // capture is the current sink.
  auto open_during = std::make_unique<TraceSpan>(TraceLevel::info, kTarget, "during");
  {
    ScopedTraceCapture inner;  // hides the outer capture
    trace_event(TraceLevel::info, kTarget, "seen by inner");
    open_during.reset();
    EXPECT_EQ(inner.events().size(), 1u);
    EXPECT_TRUE(inner.spans().empty());  // a close without an open is ignored
  }
  trace_event(TraceLevel::info, kTarget, "seen by outer");
  const auto spans = outer.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "during");
  // The close happened while the inner capture was installed, so this one never heard of it and
  // still shows the span as open.
  EXPECT_FALSE(spans[0].closed);
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "seen by outer");
}

// Four spans can be open at the same time on different threads, yet none may become the parent of
// another. Tagging spans and events with the worker number makes it possible to match them
// afterwards whatever the interleaving.
TEST(Trace, NestingIsPerThread) {
  ScopedTraceCapture capture;
  constexpr int kThreads = 4, kEventsPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      TraceSpan span(TraceLevel::info, kTarget, "multi.swarm", {{"worker", t}});
      for (int i = 0; i < kEventsPerThread; ++i) {
        trace_event(TraceLevel::debug, kTarget, "step", {{"worker", t}});
      }
    });
  }
  // Joining first guarantees that all spans and events have been delivered before the capture is
  // read.
  for (auto& thread : threads) thread.join();

  std::map<std::int64_t, std::uint64_t> span_of_worker;
  for (const auto& span : capture.spans()) {
    EXPECT_EQ(span.parent_id, 0u);
    span_of_worker[std::get<std::int64_t>(span.fields.at(0).value)] = span.id;
  }
  const auto events = capture.events();
  ASSERT_EQ(events.size(), std::size_t{kThreads * kEventsPerThread});
  for (const auto& event : events) {
    // An event must carry the span id of its own worker; at() throws if that worker's span was not
    // recorded.
    EXPECT_EQ(event.span_id, span_of_worker.at(std::get<std::int64_t>(event.fields.at(0).value)));
  }
}

// Captures are installed and removed while three threads keep opening spans and emitting, so a
// span may open under one sink and close under another or under none. How many events a round sees
// depends on timing, so only their content is checked.
TEST(Trace, SinksComeAndGoWhileOtherThreadsEmit) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      while (!stop.load()) {
        TraceSpan span(TraceLevel::debug, kTarget, "multi.vote");
        trace_event(TraceLevel::debug, kTarget, "tick");
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ScopedTraceCapture capture;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const auto& event : capture.events()) EXPECT_EQ(event.message, "tick");
  }
  stop = true;
  for (auto& thread : emitters) thread.join();
  // The last capture went out of scope with the loop, so tracing must be off again.
  EXPECT_FALSE(tracing_enabled());
}

}  // namespace
}  // namespace kel::core
