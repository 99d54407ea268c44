// Fixtures of the executor suites: action builders, a scripted tool
// callback, a sleeper that only records its waits, and readers of the event
// log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "engine/tool_registration.h"

namespace kel::engine::testing {

using namespace std::chrono_literals;

// Supplies what the executor tests need to run the engine without real tools, real back-off waits
// or a real memory engine. The builders make actions and proposals, `Harness` wires a recording
// sleeper and a scripted callback into a runtime, and `execute` drives a proposal to its end on
// the calling thread through `run`. Afterwards a test reads the callback's calls, the sleeper's
// waits and the event log. The callback and the sleeper guard their records with a mutex and hand
// out copies, so a reader never holds a reference into a list that may still grow.
inline ir::Action state_write(std::string id, std::string key, json::Value value) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::state_write;
  a.parameters = {{"key", std::move(key)}, {"value", std::move(value)}};
  return a;
}

inline ir::Action state_read(std::string id, std::string key) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::state_read;
  a.parameters = {{"key", std::move(key)}};
  return a;
}

inline ir::Action tool_call(std::string id, std::string tool, ir::Map parameters = {}) {
  ir::Action a;
  a.id = std::move(id);
  a.type = ir::ActionType::tool_call;
  a.tool = std::move(tool);
  a.parameters = std::move(parameters);
  return a;
}

// Takes the action by value and returns it, so it can wrap a builder inside an expression. The
// retry count matters only with the retry behavior; abort and skip make one attempt whatever it
// says.
inline ir::Action with_behavior(ir::Action a, ir::FailureBehavior behavior,
                                std::uint32_t max_retries = 3) {
  a.failure_behavior = behavior;
  a.max_retries = max_retries;
  return a;
}

inline ir::ActionProposal proposal_of(std::vector<ir::Action> actions, std::string id = "p1") {
  ir::ActionProposal p;
  p.id = std::move(id);
  p.source = "tester";
  p.actions = std::move(actions);
  return p;
}

// A tool callback whose answer per tool is scripted; a tool may first sleep
// (on the task runtime's timers). Records every call in order, with whether
// it was time-limited.
class ScriptedCallback final : public ToolCallback {
 public:
  using Handler = std::function<Result<json::Value>(const json::Value& parameters)>;

  // Scripting a tool again replaces its earlier handler and delay.
  void on(std::string tool, Handler handler, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    script_[std::move(tool)] = {std::move(handler), delay};
  }
  async::Task<Result<json::Value>> call(const std::string& tool, const json::Value& parameters,
                                        const ToolCallOrigin& origin) override {
    // The entry is copied out under the lock and the lock is released before the wait. A guard
    // held across `co_await` would block other calls for the whole delay and might be released on
    // a different thread.
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so calls to unscripted tools are listed as well.
      calls_.push_back(tool);
      time_limits_.push_back(origin.time_limited);
      auto it = script_.find(tool);
      if (it == script_.end()) co_return Err("unknown tool: " + tool);
      entry = it->second;
    }
    // A call abandoned during this wait never runs its handler and never reaches `finished_`. With
    // a delay of zero the call must go through without waiting, since the zero time limit test
    // depends on it.
    co_await async::sleep(entry.delay);
    // Runs outside the lock, so a handler may use this callback again. It also means the mutex
    // does not protect state of the handler's own.
    auto outcome = entry.handler(parameters);
    {
      std::lock_guard lock(mutex_);
      // Marks that the handler returned, whether with a value or an error.
      finished_.push_back(tool);
    }
    co_return outcome;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Per call, whether its origin said the time limit may abandon it.
  std::vector<bool> time_limits() const {
    std::lock_guard lock(mutex_);
    return time_limits_;
  }

 private:
  struct Entry {
    Handler handler;
    std::chrono::milliseconds delay{0};
  };
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Entry> script_;
  std::vector<std::string> calls_;
  std::vector<std::string> finished_;
  std::vector<bool> time_limits_;
};

// Fails the first `failures` calls with "boom <n>", then answers `value`.
inline ScriptedCallback::Handler failing_then(int failures, json::Value value) {
  // The counter is shared because each call works on a copy of the handler; a plain captured
  // integer would start from zero every time and the failures would never end.
  auto count = std::make_shared<int>(0);
  return [count, failures, value](const json::Value&) -> Result<json::Value> {
    // Compares the old count but prints the new one. With `failures` 1 the first call sees 0 < 1
    // and answers "boom 1"; the second sees 1 < 1, which is false, and answers the value.
    if ((*count)++ < failures) return Err("boom " + std::to_string(*count));
    return value;
  };
}

// Stands in for the engine's back-off waits and returns at once, so retry tests take no real time.
// Delays scripted on a tool do not pass through here; they use the task runtime's timers.
class RecordingSleeper final : public Sleeper {
 public:
  async::Task<void> sleep(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
    co_return;
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// A memory engine with canned answers that records what it was asked.
class FakeMemory final : public MemoryEngine {
 public:
  formats::ConsolidationReport report;
  std::string context;
  std::vector<formats::DistilledSkill> distilled;
  std::vector<std::string> domains;
  std::vector<formats::DistilledSkill> evolved;
  std::vector<std::vector<formats::TraceEvent>> distill_inputs;
  std::vector<std::string> evolved_domains;
  std::vector<std::string> prompts;

  async::Task<formats::ConsolidationReport> consolidate() override { co_return report; }
  async::Task<std::string> grounding_context(std::string prompt) override {
    prompts.push_back(prompt);
    co_return context;
  }
  async::Task<std::vector<formats::DistilledSkill>> distill_skills(
      const std::vector<formats::TraceEvent>& events) override {
    distill_inputs.push_back(events);
    co_return distilled;
  }
  void ingest_distilled_skills(const std::vector<formats::DistilledSkill>&) override {}
  // The threshold passed in is ignored; the canned list is returned whatever it is.
  std::vector<std::string> domains_needing_evolution(double) override { return domains; }
  async::Task<std::vector<formats::DistilledSkill>> evolve_skills(
      const std::vector<formats::TraceEvent>&, const std::string& domain) override {
    evolved_domains.push_back(domain);
    co_return evolved;
  }
  double evolution_threshold() const override { return 0.6; }
};

// Bridges coroutines to plain test code by blocking until the task ends. Only a failure of the
// task itself is flagged here; a refusal carried inside the returned value, such as a registration
// status, is left for the caller to check.
template <class T>
T run(async::Task<T> task) {
  auto outcome = async::block_on(std::move(task));
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  return std::move(outcome.value());
}
inline void run(async::Task<void> task) {
  auto outcome = async::block_on(std::move(task));
  EXPECT_TRUE(outcome.ok()) << outcome.error();
}

inline formats::ProposalResult execute(const Runtime& runtime, const ir::ActionProposal& proposal) {
  return run(engine_execute_proposal(runtime, proposal));
}

// A runtime with a recording sleeper, the callback, and the tools registered by name.
struct Harness {
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ScriptedCallback> callback = std::make_shared<ScriptedCallback>();
  Runtime runtime;

  explicit Harness(EngineAttachments attachments = {}, std::vector<std::string> tools = {}) {
    // A sleeper supplied by the test wins, and then the `sleeper` member records nothing.
    if (!attachments.sleeper) attachments.sleeper = sleeper;
    runtime =
        engine_runtime_with_tool_callback(engine_runtime_new(std::move(attachments)), callback);
    for (const auto& tool : tools) run(engine_register_tool_by_name(runtime, tool));
  }

  const eventlog::EventLog& log() const { return runtime->event_log->value; }

  // "kind" or "kind@action" per event, in log order, from position `from`.
  std::vector<std::string> kinds(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto& events = log().events();
    for (std::size_t i = from; i < events.size(); ++i) {
      std::string k(eventlog::event_kind_name(events[i].kind));
      if (events[i].action_id) k += "@" + *events[i].action_id;
      out.push_back(std::move(k));
    }
    return out;
  }
  std::vector<std::string> kinds_of(const std::string& action_id) const {
    std::vector<std::string> out;
    for (const auto& e : log().events()) {
      // Events without an action id never match, so proposal-level entries drop out.
      if (e.action_id == action_id) out.emplace_back(eventlog::event_kind_name(e.kind));
    }
    return out;
  }
  // Searches from the newest event backwards, so after several attempts it gives the entry of the
  // final one.
  const eventlog::ExecutionEvent& last(eventlog::EventKind kind) const {
    const auto& events = log().events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    ADD_FAILURE() << "no event " << eventlog::event_kind_name(kind);
    return events.front();
  }
};

// Flattens each result to one string so that a whole proposal can be compared at once, as in
// "t:rejected tool 'mine' is not registered". Without an error the text ends after the status.
inline std::vector<std::string> statuses(const formats::ProposalResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.results) {
    out.push_back(r.action_id + ":" + std::string(json::enum_name(r.status)) +
                  (r.error ? " " + *r.error : ""));
  }
  return out;
}

}  // namespace kel::engine::testing
