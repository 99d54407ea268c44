// Action dispatch: state operations and their messages, the road of a tool
// call through cache, handlers, built-in fallback, memory and inference, and
// a built-in walk that its time limit ended.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/action_dispatch.h"
#include "engine/agent_basics.h"
#include "engine_test_support.h"

namespace kel::engine {
namespace {

using namespace testing;

Result<json::Value> dispatch(const Runtime& runtime, const ir::Action& action) {
  return run(dispatch_action(runtime, action));
}

// Success becomes the text "<ok>", so that a table can hold expected successes and failures in one
// string column.
std::string error_of(const Result<json::Value>& outcome) {
  return outcome.ok() ? "<ok>" : outcome.error();
}

TEST(DispatchState, OperationsAndTheirMessages) {
  Harness h;
  h.runtime->state->set("n", 3, "seed");
  h.runtime->state->set("f", 1.0, "seed");
  h.runtime->state->set("s", "a", "seed");
  // Taken after the seeds, so the first change after this position is the one made by the
  // state_write case and not a seed.
  const auto mark = h.runtime->state->hold_mark();
  struct Case {
    ir::ActionType type;
    ir::Map parameters;
    std::string expected;  // compact output, or the error text
  };
  // The cases share one runtime and run in order. A key that is not a string counts as absent.
  // Reading an unknown key succeeds with null, and an assertion without an expected value passes
  // even then. Numbers compare by kind as well as size, so a stored 1.0 does not equal an expected
  // 1.
  const Case cases[] = {
      {ir::ActionType::state_write, {{"key", "w"}}, R"("written: w")"},
      {ir::ActionType::state_write, {{"key", 5}}, "state_write requires 'key' parameter"},
      {ir::ActionType::state_read, {{"key", "n"}}, "3"},
      {ir::ActionType::state_read, {{"key", "missing"}}, "null"},
      {ir::ActionType::state_read, {}, "state_read requires 'key' parameter"},
      {ir::ActionType::assertion, {{"key", "missing"}}, R"({"asserted":"missing","value":null})"},
      {ir::ActionType::assertion, {{"key", "n"}, {"expected", 3}}, R"({"asserted":"n","value":3})"},
      {ir::ActionType::assertion,
       {{"key", "n"}, {"expected", 4}},
       "assertion failed: state['n'] = Number(3), expected Number(4)"},
      {ir::ActionType::assertion,
       {{"key", "f"}, {"expected", 1}},
       "assertion failed: state['f'] = Number(1.0), expected Number(1)"},
      {ir::ActionType::assertion,
       {{"key", "s"}, {"expected", "b"}},
       R"(assertion failed: state['s'] = String("a"), expected String("b"))"},
      {ir::ActionType::assertion, {{"key", true}}, "assertion requires 'key' parameter"},
  };
  for (const Case& c : cases) {
    ir::Action action;
    action.id = "a1";
    action.type = c.type;
    action.parameters = c.parameters;
    auto outcome = dispatch(h.runtime, action);
    EXPECT_EQ(outcome.ok() ? json::to_compact(outcome.value()) : outcome.error(), c.expected)
        << json::to_compact(json::Value(c.parameters));
  }
  // The write had no value parameter: the key now exists and holds null, which differs from a key
  // never written.
  EXPECT_EQ(json::to_compact(*h.runtime->state->get("w")), "null");
  // The change is attributed to the id of the action, so state history can be traced back to what
  // caused it.
  EXPECT_EQ(h.runtime->state->changes_since(mark.position()).at(0).source, "a1");
  // Dispatching these state operations, failed ones included, adds nothing to the event log.
  EXPECT_EQ(h.log().event_count(), 0u);
}

TEST(DispatchTool, HandlersInOrderAndTheirFallbacks) {
  Harness h;
  h.callback->on("echo", [](const json::Value& p) -> Result<json::Value> { return p; });
  h.callback->on("read_file", [](const json::Value&) -> Result<json::Value> {
    return Err("unknown tool here");
  });
  // The capital letter makes this an ordinary failure and not a refusal. Taken as a refusal, the
  // call would go on down the road and end as "no handler for tool 'weird'".
  h.callback->on(
      "weird", [](const json::Value&) -> Result<json::Value> { return Err("Unknown tool weird"); });
  // One letter short of "unknown tool", so this text too is passed on unchanged as the tool's own
  // failure.
  h.callback->on("short",
                 [](const json::Value&) -> Result<json::Value> { return Err("unknown too"); });
  struct Case {
    ir::Action action;
    std::string expected;
  };
  // Without attachments, infer ends like any unknown name, while memory.consolidate has a message
  // of its own. The echo case also shows that members are written in key order: b, a goes in and
  // a, b comes out.
  const Case cases[] = {
      {tool_call("a", "echo", {{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})"},
      // A refusal by the callback hands the call to the built-in tools.
      {tool_call("a", "calculate", {{"expression", "2+3"}}), "<ok>"},
      {tool_call("a", "nothing"), "no handler for tool 'nothing'"},
      {tool_call("a", ""), "no handler for tool ''"},
      {tool_call("a", "weird"), "Unknown tool weird"},
      {tool_call("a", "short"), "unknown too"},
      {tool_call("a", "infer", {{"prompt", "hi"}}), "no handler for tool 'infer'"},
      {tool_call("a", "memory.consolidate"),
       "memory.consolidate requires memgine (attach with with_learning)"},
  };
  for (const Case& c : cases) {
    auto outcome = dispatch(h.runtime, c.action);
    // An expected text beginning with a brace is compared with the JSON output; anything else is
    // compared with the failure text, or with "<ok>" where the value itself does not matter.
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(json::to_compact(outcome.value()), c.expected);
    } else {
      EXPECT_EQ(error_of(outcome), c.expected) << *c.action.tool;
    }
  }
  // An absent tool name is a different failure from an empty one, which is looked up and reported
  // as having no handler.
  ir::Action untooled;
  untooled.type = ir::ActionType::tool_call;
  EXPECT_EQ(error_of(dispatch(h.runtime, untooled)), "tool_call has no tool");
}

TEST(DispatchTool, BuiltInToolsRunWithoutCallback) {
  auto runtime = engine_runtime_new();
  auto outcome =
      run(dispatch_action(runtime, tool_call("a", "calculate", {{"expression", "6*7"}})));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Searching for the digits leaves the number format open, since calculate writes its results as
  // floating point.
  EXPECT_NE(json::to_compact(outcome.value()).find("42"), std::string::npos);
}

TEST(DispatchTool, CachedOutputAnswersWithoutCallingAgain) {
  Harness h;
  // The handler returns its own call count, so the output itself tells whether the handler ran or
  // the cache answered. The count is shared because the handler keeps its own copy of the pointer.
  auto calls = std::make_shared<int>(0);
  h.callback->on("lookup", [calls](const json::Value&) -> Result<json::Value> {
    return json::Value(++*calls);
  });
  ir::ToolSchema schema;
  schema.name = "lookup";
  // The cache time reaches the runtime through registration; the handler alone says nothing about
  // caching.
  schema.cache_ttl_secs = 60;
  ASSERT_TRUE(run(engine_register_tool(h.runtime, schema)).ok());
  const auto first = dispatch(h.runtime, tool_call("a", "lookup", {{"q", 1}}));
  // A different action id with the same tool and parameters gets the stored 1, so the id is no
  // part of what identifies a cached result. Changing q to 2 misses the cache and runs the handler
  // a second time.
  const auto again = dispatch(h.runtime, tool_call("b", "lookup", {{"q", 1}}));
  const auto other = dispatch(h.runtime, tool_call("c", "lookup", {{"q", 2}}));
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(again.value(), 1);
  EXPECT_EQ(other.value(), 2);
  EXPECT_EQ(*calls, 2);
}

// A member of a built-in tool's result as text (a list as its length), or the failure text.
std::string member_text(const Result<json::Value>& outcome, const char* member) {
  if (!outcome.ok()) return outcome.error();
  const json::Value& v = outcome.value()[member];
  return v.is_array() ? std::to_string(v.size()) : json::to_compact(v);
}

TEST(DispatchTool, BuiltInWritesDropTheCachedFileResultsOnly) {
  Harness h;  // the scripted callback declines the built-in names
  // Registering the schemas puts the built-in tools under the same caching rules as other
  // registered tools, which the steps below depend on.
  for (const ToolDefinition& d : agent_basics_tool_schemas())
    ASSERT_TRUE(run(engine_register_tool(h.runtime, d.schema)).ok());
  auto calls = std::make_shared<int>(0);
  h.callback->on("lookup", [calls](const json::Value&) -> Result<json::Value> {
    return json::Value(++*calls);
  });
  ir::ToolSchema lookup;
  lookup.name = "lookup";
  lookup.cache_ttl_secs = 60;
  ASSERT_TRUE(run(engine_register_tool(h.runtime, lookup)).ok());

  // mkdtemp writes the final name into this array, so it has to be modifiable and cannot be a
  // pointer to a literal.
  char tmpl[] = "/tmp/kel-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/a.txt";
  const ir::Map read = {{"path", file}}, listing = {{"path", dir}};
  const ir::Map find = {{"path", dir}, {"pattern", "*.txt"}};
  const ir::Map grep = {{"path", dir}, {"pattern", "two"}};
  // An empty member means that the whole result is compared instead of one part of it.
  struct Step {
    std::string tool;
    ir::Map parameters;
    const char* member;
    std::string expected;
  };
  // Order matters, as each step relies on the files and cached results left by those before it.
  // Writing b.txt with "two" must raise the listing from 1 to 2 and the grep count from 0 to 1; a
  // stale cache would repeat the old numbers. Editing a.txt then brings grep to 2. The second
  // lookup still gives 1, where a dropped entry would give 2.
  const std::vector<Step> steps = {
      {"write_file", {{"path", file}, {"content", "one"}}, "bytes_written", "3"},
      {"read_file", read, "content", R"("one")"},
      {"list_dir", listing, "entries", "1"},
      {"find_files", find, "count", "1"},
      {"grep_files", grep, "count", "0"},
      {"lookup", {}, "", "1"},
      {"write_file", {{"path", dir + "/b.txt"}, {"content", "two"}}, "bytes_written", "3"},
      {"read_file", read, "content", R"("one")"},
      {"list_dir", listing, "entries", "2"},
      {"find_files", find, "count", "2"},
      {"grep_files", grep, "count", "1"},
      {"edit_file",
       {{"path", file}, {"old_text", "one"}, {"new_text", "two"}},
       "diff_summary",
       R"("replaced 1 lines with 1 lines")"},
      {"read_file", read, "content", R"("two")"},
      {"grep_files", grep, "count", "2"},
      {"lookup", {}, "", "1"},  // other tools keep their cached results
      {"edit_file",
       {{"path", file}, {"old_text", "missing"}, {"new_text", "x"}},
       "diff_summary",
       "old_text not found in '" + file + "'"},
  };
  int n = 0;
  for (const Step& step : steps) {
    // Each step gets its own action id, s0, s1 and so on. The counter has moved on by the time of
    // the message below, so steps are numbered from 1 there.
    auto outcome =
        dispatch(h.runtime, tool_call("s" + std::to_string(n++), step.tool, step.parameters));
    // Testing the first character tells an empty member name from a real one. A failed call yields
    // its error text through member_text, which is how the last step checks its message.
    const std::string text =
        *step.member ? member_text(outcome, step.member) : json::to_compact(outcome.value());
    EXPECT_EQ(text, step.expected) << "step " << n << ": " << step.tool;
  }
  std::filesystem::remove_all(dir);
}

// Files opened in the watched directories since the last call (inotify).
class OpenWatch {
 public:
  // Non-blocking mode lets any_opened return as soon as the queue is empty; otherwise its last
  // read would wait for an event that may never come.
  explicit OpenWatch(const std::vector<std::string>& dirs) : fd_(::inotify_init1(IN_NONBLOCK)) {
    // A watch does not reach into subdirectories, so each directory that holds files has to be
    // passed in.
    for (const auto& dir : dirs) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool any_opened() {
    // The kernel fills the buffer with inotify_event records, hence the alignment. The events are
    // not looked at; reading them until none is left is what makes the next call report new
    // openings alone.
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (::read(fd_, events, sizeof events) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

TEST(DispatchTool, AWalkOnThePoolStopsAtItsNextFileOnceItsTimeLimitEndedIt) {
  Harness h;
  char tmpl[] = "/tmp/kel-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string lines;  // short lines, none matching: each file takes a while to search
  // 10,000 lines of 10 bytes make 100,000 bytes a file, small enough for grep_files to read. With
  // 10 directories of 60 files the walk has 600 of them to search, far more than fits in the time
  // limit.
  for (int i = 0; i < 10'000; ++i) lines += "some text\n";
  std::vector<std::string> dirs;
  for (int d = 0; d < 10; ++d) {
    dirs.push_back(root + "/d" + std::to_string(d));
    std::filesystem::create_directory(dirs.back());
    for (int f = 0; f < 60; ++f)
      std::ofstream(dirs.back() + "/f" + std::to_string(f) + ".txt") << lines;
  }
  // Created after the files were written, so that the openings made by this setup are not taken
  // for those of the walk.
  OpenWatch watch(dirs);
  const auto grep = tool_call("g", "grep_files", {{"pattern", "needle"}, {"path", root}});
  // The limit has to be short enough to strike in the middle of the walk. The outer result belongs
  // to waiting for the task and must be ok; the inner one is the dispatch, which has to have
  // failed.
  auto raced = async::block_on(
      async::timeout(20ms, dispatch_action(h.runtime, grep, AttemptLimit::can_end_a_wait)));
  ASSERT_TRUE(raced.ok());
  EXPECT_FALSE(raced->ok()) << "the limit ended the dispatch";
  // Ending the dispatch does not interrupt a file already being searched, as the walk notices the
  // end when it comes to its next file. The pause lets that last file finish before the events are
  // drained.
  std::this_thread::sleep_for(200ms);  // ample for the file being searched when it was ended
  // Proves that the walk had started, without which the final check would hold for a walk that
  // never ran. It also empties the queue, so the final check sees just what was opened afterwards.
  ASSERT_TRUE(watch.any_opened()) << "the walk had begun";
  std::this_thread::sleep_for(300ms);  // the rest of the walk would have taken seconds
  EXPECT_FALSE(watch.any_opened()) << "the walk went on after its dispatch was abandoned";
  std::filesystem::remove_all(root);
}

TEST(DispatchTool, FailuresAreNotCached) {
  Harness h;
  h.callback->on("flaky", failing_then(1, "fine"));
  ir::ToolSchema schema;
  schema.name = "flaky";
  schema.cache_ttl_secs = 60;
  ASSERT_TRUE(run(engine_register_tool(h.runtime, schema)).ok());
  // The schema allows caching for 60 seconds, so a stored failure would answer the second call
  // with "boom 1" again. Instead the handler runs twice and the second call succeeds.
  EXPECT_EQ(error_of(dispatch(h.runtime, tool_call("a", "flaky"))), "boom 1");
  EXPECT_EQ(dispatch(h.runtime, tool_call("a", "flaky")).value(), "fine");
  EXPECT_EQ(h.callback->calls().size(), 2u);
}

TEST(DispatchTool, ConsolidationReportsItsEvent) {
  // The test keeps its own pointer to the fake, so it can set the report here while the runtime
  // holds the same object.
  auto memory = std::make_shared<FakeMemory>();
  memory->report.total_nodes = 7;
  memory->report.domains_evolved = {"web"};
  EngineAttachments attachments;
  attachments.memory = memory;
  Harness h(std::move(attachments));
  auto outcome = dispatch(h.runtime, tool_call("a", "memory.consolidate"));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value()["total_nodes"], 7);
  ASSERT_EQ(h.log().event_count(), 1u);
  const auto& event = h.log().events()[0];
  EXPECT_EQ(event.kind, eventlog::EventKind::consolidated);
  // The event stands for the memory as a whole and names neither the action that asked for it nor
  // a proposal, although the action had the id "a".
  EXPECT_FALSE(event.action_id || event.proposal_id);
  // Counts left unset in the report are written as zeros, not left out, and the members come in
  // key order.
  EXPECT_EQ(
      json::to_compact(json::Value(event.data)),
      R"({"domains_evolved":["web"],"expired_pruned":0,"nodes_embedded":0,"stale_embeddings_removed":0,)"
      R"("superseded_gc":0,"total_edges":0,"total_nodes":7})");
}

class FakeInference final : public InferenceTools {
 public:
  std::vector<std::pair<std::string, json::Value>> calls;
  async::Task<Result<json::Value>> run_tool(const std::string& tool,
                                            const json::Value& parameters) override {
    // Name and parameters are stored as they arrive, so a test can see what dispatch changed on
    // the way.
    calls.emplace_back(tool, parameters);
    co_return json::Value("inferred");
  }
};

TEST(DispatchTool, InferenceToolsTakeMemoryContext) {
  auto inference = std::make_shared<FakeInference>();
  auto memory = std::make_shared<FakeMemory>();
  memory->context = "remembered";
  EngineAttachments attachments;
  attachments.inference = inference;
  attachments.memory = memory;
  Harness h(std::move(attachments));
  // The callback is asked before inference: it has a handler for this name, so the call never
  // reaches the fake, which records two calls for three dispatches.
  h.callback->on("generate_image",
                 [](const json::Value&) -> Result<json::Value> { return json::Value("image"); });

  EXPECT_EQ(
      dispatch(h.runtime, tool_call("a", "infer.grounded", {{"prompt", "q"}, {"context", "old"}}))
          .value(),
      "inferred");
  EXPECT_EQ(dispatch(h.runtime, tool_call("b", "embed", {{"prompt", "q"}})).value(), "inferred");
  EXPECT_EQ(dispatch(h.runtime, tool_call("c", "generate_image")).value(), "image");
  ASSERT_EQ(inference->calls.size(), 2u);
  // The name infer.grounded arrives as plain infer. Its context has been replaced by what the
  // memory returned, so the caller's "old" is gone, while the prompt is unchanged.
  EXPECT_EQ(inference->calls[0].first, "infer");
  EXPECT_EQ(json::to_compact(inference->calls[0].second),
            R"({"context":"remembered","prompt":"q"})");
  EXPECT_EQ(inference->calls[1].first, "embed");
  EXPECT_EQ(json::to_compact(inference->calls[1].second), R"({"prompt":"q"})");
  // The memory was asked once, with the prompt of the grounded call. The embed call had a prompt
  // as well, but it was passed on without any context.
  EXPECT_EQ(memory->prompts, std::vector<std::string>{"q"});
}

}  // namespace
}  // namespace kel::engine
