// The engine runtime: sharing between runtimes, capability rules, state
// capture, the callback slot, tool registration, and runtimes on one store
// driven from two threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ids.h"

#include "engine/agent_basics.h"
#include "engine_test_support.h"

namespace kel::engine {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// These tests build runtimes, drive them through the blocking helpers `run` and `execute`, and
// then look straight into the runtime's fields for what was shared, stored or replaced. A runtime
// is a set of separately held parts, so sharing is checked by comparing pointers and separation by
// seeing that one runtime's registrations do not show up in the other. Here the tool is registered
// on the first runtime alone, and the second, despite the common state, still rejects it. The last
// test puts the sharing under load, with one runtime per thread over a common store, log and
// policies.
TEST(EngineRuntime, SharedStateRuntimesShareOnlyStateLogAndPolicies) {
  auto first = engine_runtime_new();
  auto second = engine_runtime_with_shared_state(first->state, first->event_log, first->policies);
  run(engine_register_tool_by_name(first, "mine"));
  execute(first, proposal_of({state_write("w", "k", 1)}));
  EXPECT_EQ(second->state->get("k"), json::Value(1));
  EXPECT_EQ(second->event_log.get(), first->event_log.get());
  EXPECT_EQ(second->policies.get(), first->policies.get());
  EXPECT_TRUE(second->tools->value.empty());
  EXPECT_NE(second->cache.get(), first->cache.get());
  EXPECT_NE(second->rate_limiter.get(), first->rate_limiter.get());
  auto rejected = execute(second, proposal_of({tool_call("t", "mine")}));
  EXPECT_EQ(statuses(rejected), Strings{"t:rejected tool 'mine' is not registered"});
}

// The same action meets two different checks. Unregistered, it is rejected; once registered by
// name it passes that check and fails at dispatch, because no callback is installed to answer it.
TEST(EngineRuntime, NewRuntimeRejectsToolsUntilRegisteredThenHasNoHandler) {
  auto runtime = engine_runtime_new();
  const auto action = tool_call("t", "custom");
  EXPECT_EQ(statuses(execute(runtime, proposal_of({action}))),
            Strings{"t:rejected tool 'custom' is not registered"});
  run(engine_register_tool_by_name(runtime, "custom"));
  EXPECT_EQ(statuses(execute(runtime, proposal_of({action}))),
            Strings{"t:failed no handler for tool 'custom'"});
}

TEST(EngineRuntime, EventLogFileGetsOneLinePerEvent) {
  // The random part of the name keeps test runs that overlap in the same temp directory from
  // writing into each other's file.
  const auto path =
      std::filesystem::temp_directory_path() / ("kel-events-" + core::new_uuid_v4() + ".jsonl");
  EngineAttachments attachments;
  attachments.event_log_file = path;
  auto runtime = engine_runtime_new(std::move(attachments));
  execute(runtime, proposal_of({state_write("w", "k", 1)}));
  // The file is read while the runtime is still alive, so each line must have reached it by the
  // time `execute` returns, not at shutdown.
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, runtime->event_log->value.event_count());
  // Four of the five come from the successful write itself (validated, executing, succeeded, state
  // changed); the remaining one belongs to the proposal run around it.
  EXPECT_EQ(lines, 5u);
  std::filesystem::remove(path);
}

TEST(EngineRuntime, CapabilityRules) {
  struct Case {
    Strings allowed, denied;
    std::string tool;
    bool expected;
  };
  // An empty allow list permits every tool, while a non-empty one permits just its members. A
  // denial beats an allowance of the same name, and names are compared with case, so denying "a"
  // leaves "A" allowed.
  const Case cases[] = {
      {{}, {}, "any", true},      {{"a"}, {}, "a", true}, {{"a"}, {}, "b", false},
      {{"a"}, {"a"}, "a", false}, {{}, {"a"}, "A", true},
  };
  for (const Case& c : cases) {
    CapabilitySet set;
    set.allowed_tools = {c.allowed.begin(), c.allowed.end()};
    set.denied_tools = {c.denied.begin(), c.denied.end()};
    EXPECT_EQ(capability_tool_allowed(set, c.tool), c.expected) << c.tool;
  }
  // State keys follow the same rule as tools: with nothing listed, "x" passes, and listing "x"
  // shuts out "y".
  CapabilitySet keys;
  EXPECT_TRUE(capability_state_key_allowed(keys, "x"));
  keys.allowed_state_keys = {"x"};
  EXPECT_TRUE(capability_state_key_allowed(keys, "x"));
  EXPECT_FALSE(capability_state_key_allowed(keys, "y"));
}

TEST(EngineRuntime, CaptureStateBeforeReadsEveryTouchedKeyOnce) {
  state::StateStore store;
  store.set("dep", 1, "seed");
  store.set("effect", 2, "seed");
  store.set("written", 3, "seed");
  auto write = state_write("w", "written", 9);
  // "dep" is named three times, twice here and once as an effect, yet appears once in the capture.
  // "missing" is not in the store and is left out instead of being recorded as null.
  write.state_dependencies = {"dep", "missing", "dep"};
  // The effect values of 0 differ from the stored 1 and 2 to show that the capture reads the store
  // and not the action's promises.
  write.expected_effects = {{"effect", 0}, {"dep", 0}};
  EXPECT_EQ(json::to_compact(json::Value(capture_state_before(store, write))),
            R"({"dep":1,"effect":2,"written":3})");
  auto numeric_key = state_write("n", "x", 1);
  // A key parameter that is not a string names no state key, so the capture is empty and raises no
  // error.
  numeric_key.parameters["key"] = 5;
  EXPECT_TRUE(capture_state_before(store, numeric_key).empty());
  EXPECT_TRUE(capture_state_before(store, tool_call("t", "x")).empty());
}

TEST(EngineRuntime, InstallingACallbackReleasesTheOldOne) {
  auto old_callback = std::make_shared<ScriptedCallback>();
  auto runtime = engine_runtime_with_tool_callback(engine_runtime_new(), old_callback);
  // One reference is the test's own and the other is the runtime's slot. A count of 1 after the
  // replacement therefore proves that nothing in the engine still holds the old callback.
  EXPECT_EQ(old_callback.use_count(), 2);
  runtime = engine_runtime_with_tool_callback(runtime, std::make_shared<ScriptedCallback>());
  EXPECT_EQ(old_callback.use_count(), 1);
  run(engine_set_tool_callback(runtime, old_callback));
  EXPECT_EQ(runtime->tool_callback.value, old_callback);
}

TEST(ToolRegistration, ReRegisteringKeepsTheEarlierLifetime) {
  Harness h;
  // The counter lives behind a shared pointer because the handler is copied; all copies must count
  // into the same integer.
  auto calls = std::make_shared<int>(0);
  h.callback->on("lookup", [calls](const json::Value&) -> Result<json::Value> {
    return json::Value(++*calls);
  });
  ir::ToolSchema schema;
  schema.name = "lookup";
  schema.description = "first";
  schema.cache_ttl_secs = 60;
  ASSERT_TRUE(run(engine_register_tool(h.runtime, schema)).ok());
  // Registering by name replaces the schema, which is why the description becomes empty, but the
  // 60-second lifetime set before it must survive. If it were lost, the second of the two equal
  // calls below would reach the callback and the count would be 2.
  run(engine_register_tool_by_name(h.runtime, "lookup"));
  EXPECT_EQ(h.runtime->tools->value.at("lookup").description, "");
  execute(h.runtime, proposal_of({tool_call("a", "lookup"), tool_call("b", "lookup")}));
  EXPECT_EQ(*calls, 1);
}

TEST(ToolRegistration, RateLimitThatNeverRefillsIsRefused) {
  Harness h;
  ir::ToolSchema schema;
  schema.name = "stuck";
  // With 0 as the first number the registration is refused, the error names the tool and nothing
  // is stored. The later try with 5 shows that a refusal does not block the name.
  schema.rate_limit = ir::RateLimit{0, 1.0};
  auto status = run(engine_register_tool(h.runtime, schema));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("'stuck'"), std::string::npos);
  EXPECT_FALSE(h.runtime->tools->value.contains("stuck"));
  schema.rate_limit = ir::RateLimit{5, 1.0};
  EXPECT_TRUE(run(engine_register_tool(h.runtime, schema)).ok());
  EXPECT_TRUE(h.runtime->tools->value.contains("stuck"));
}

TEST(ToolRegistration, AgentBasicsTwiceEqualsOnce) {
  auto runtime = engine_runtime_new();
  run(register_agent_basics_tools(runtime));
  run(register_agent_basics_tools(runtime));
  Strings names;
  for (const auto& [name, schema] : runtime->tools->value) names.push_back(name);
  // Sorting makes the comparison independent of the order in which the tool map is walked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"calculate", "edit_file", "find_files", "grep_files", "list_dir",
                            "read_file", "write_file"}));
}

TEST(ToolRegistration, ReplanConfigIsReplacedWhole) {
  auto runtime = engine_runtime_new();
  run(engine_set_replan_config(runtime, ReplanConfig{4, 250, false}));
  const auto& config = runtime->replan_config.value;
  EXPECT_EQ(std::tuple(config.max_replans, config.delay_ms, config.verify_replans),
            std::tuple(4u, 250u, false));
}

// Two agents on one store, each in its own thread, with rollbacks on the
// way: neither loses a write of the other, and (under ThreadSanitizer) no
// race is reported.
TEST(EngineRuntime, RuntimesOnOneStoreRunFromTwoThreads) {
  auto base = engine_runtime_new();
  constexpr int kRounds = 40;
  // The lambda captures by reference, so `base` must outlive both threads; the joins below ensure
  // that.
  auto agent = [&](const std::string& name) {
    auto runtime = engine_runtime_with_shared_state(base->state, base->event_log, base->policies);
    // Tools are not shared, so each thread registers its own. The tool has no handler, which makes
    // each call to it fail.
    run(engine_register_tool_by_name(runtime, "broken"));
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = name + std::to_string(i);
      auto kept = state_write(id + "k", name + "/" + std::to_string(i), i);
      auto undone = state_write(id + "u", name + "/undone", i);
      auto failing = tool_call(id + "f", "broken");
      // The failing call depends on the key that `undone` writes, so that there is a write to roll
      // back when it fails. For "x" in round 0 the actions are x0k, x0u and x0f, in proposals x0a
      // and x0b.
      failing.state_dependencies = {name + "/undone"};
      execute(runtime, proposal_of({kept}, id + "a"));
      execute(runtime, proposal_of({undone, failing}, id + "b"));
    }
  };
  std::thread first(agent, "x");
  std::thread second(agent, "y");
  first.join();
  second.join();
  // After the joins each agent must have left 40 keys, "x/0" to "x/39" and likewise for "y", while
  // the rolled back key is gone for both.
  for (const std::string name : {"x", "y"}) {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(base->state->exists(name + "/" + std::to_string(i)));
    EXPECT_FALSE(base->state->exists(name + "/undone"));
  }
}

}  // namespace
}  // namespace kel::engine
