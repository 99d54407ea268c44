// Fixtures of the multi-agent suites: a scriptable agent runner that records
// every call (spec, task, thread, tools and state keys of its runtime) and how
// many calls are in flight, and replies with an output, an error, after a
// wait, or by throwing; plus builders of specs and outputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/async.h"
#include "multi/agent_runner.h"

namespace kel::multi::testing {

using namespace std::chrono_literals;
using formats::AgentOutput;
using formats::AgentSpec;

inline AgentSpec agent(std::string name, std::string system_prompt = "be brief",
                       std::vector<std::string> tools = {}) {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.system_prompt = std::move(system_prompt);
  spec.tools = std::move(tools);
  spec.max_turns = 3;
  return spec;
}

inline AgentOutput answer(std::string name, std::string text) {
  AgentOutput output;
  output.name = std::move(name);
  output.answer = std::move(text);
  output.turns = 1;
  output.duration_ms = 1.5;
  return output;
}

inline AgentOutput errored(std::string name, std::string text, std::string error) {
  AgentOutput output = answer(std::move(name), std::move(text));
  output.error = std::move(error);
  return output;
}

inline MultiAgentError failure(std::string agent, std::string message) {
  return AgentFailed{std::move(agent), std::move(message)};
}

// What the runner does for one call.
struct Reply {
  std::variant<AgentOutput, MultiAgentError> outcome;
  std::chrono::milliseconds delay{0};  // waited (asynchronously) before replying
  bool throws = false;
};

class ScriptedRunner final : public AgentRunnerFn {
 public:
  struct Call {
    AgentSpec spec;
    std::string task;
    std::thread::id thread;
    std::vector<std::string> tools;       // registered on the call's runtime, sorted
    std::vector<std::string> state_keys;  // in the call's state when it started
    engine::Runtime runtime;
  };
  using Script = std::function<Reply(const AgentSpec&, const std::string& task)>;

  // Without a script every agent answers "answer of {name}" under its own name.
  explicit ScriptedRunner(Script script = {}) : script_(std::move(script)) {}

  // What the runner claims; it records the runtime it is given either way.
  bool reads_runtime = true;
  bool reads_engine_runtime() const override { return reads_runtime; }

  async::Task<AgentRunResult> run(const AgentSpec& spec, const std::string& task,
                                  const engine::Runtime& runtime, AgentMailbox&) override {
    Reply reply =
        script_ ? script_(spec, task) : Reply{answer(spec.name, "answer of " + spec.name)};
    std::vector<std::string> tools;
    {
      auto guard = co_await runtime->tools->lock.read();
      for (const auto& entry : runtime->tools->value) tools.push_back(entry.first);
    }
    std::sort(tools.begin(), tools.end());
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({spec, task, std::this_thread::get_id(), std::move(tools),
                        runtime->state->keys(), runtime});
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    if (reply.delay > 0ms) co_await async::sleep(reply.delay);
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    if (reply.throws) throw std::runtime_error("scripted fault in " + spec.name);
    if (auto* error = std::get_if<MultiAgentError>(&reply.outcome)) co_return Err(*error);
    co_return std::get<AgentOutput>(std::move(reply.outcome));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The first call of the agent named `name`.
  Call call_of(const std::string& name) const {
    for (const Call& c : calls())
      if (c.spec.name == name) return c;
    throw std::runtime_error("no call of " + name);
  }
  // Calls in the order they started.
  std::vector<std::string> tasks() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.task);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.spec.name);
    return out;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Runs a pattern's task to completion on this thread.
template <class T>
T run(async::Task<T> task) {
  auto outcome = async::block_on(std::move(task));
  if (!outcome) throw std::runtime_error(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

inline std::vector<std::string> answers_of(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> out;
  for (const AgentOutput& o : outputs) out.push_back(o.answer);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> out;
  for (const AgentOutput& o : outputs) out.push_back(o.name);
  return out;
}

// The stored answer of a key, or "<none>".
inline std::string state_text(const AgentContext& context, const std::string& key) {
  auto value = context.state->get(key);
  if (!value) return "<none>";
  return value->get<std::string>();
}

}  // namespace kel::multi::testing
