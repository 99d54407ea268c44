// Executor overhead per action: proposals of 1,000 and 10,000 state writes,
// and of tool calls answered at once by a no-op callback, on the sequential
// road (failure behaviour "abort") and on the concurrent road ("skip").
// Prints the time per action and the growth from 1,000 to 10,000 actions
// (1.0 means the cost grows linearly).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "engine/tool_registration.h"

namespace {

using namespace kel;

class NoOpCallback final : public engine::ToolCallback {
 public:
  async::Task<Result<json::Value>> call(const std::string&, const json::Value&,
                                        const engine::ToolCallOrigin&) override {
    co_return json::Value(nullptr);
  }
};

ir::ActionProposal proposal(std::size_t n, bool tool_calls, ir::FailureBehavior behavior) {
  ir::ActionProposal p;
  p.id = "bench";
  p.actions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ir::Action a;
    a.id = "a" + std::to_string(i);
    a.failure_behavior = behavior;
    if (tool_calls) {
      a.type = ir::ActionType::tool_call;
      a.tool = "noop";
      a.parameters = {{"i", i}};
    } else {
      a.type = ir::ActionType::state_write;
      a.parameters = {{"key", "k" + std::to_string(i)}, {"value", i}};
    }
    p.actions.push_back(std::move(a));
  }
  return p;
}

// The best of several runs, each on a fresh runtime, in microseconds per action.
double micros_per_action(const ir::ActionProposal& p) {
  constexpr int kRuns = 7;
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    auto runtime = engine::engine_runtime_with_tool_callback(engine::engine_runtime_new(),
                                                             std::make_shared<NoOpCallback>());
    (void)async::block_on(engine::engine_register_tool_by_name(runtime, "noop"));
    const auto start = std::chrono::steady_clock::now();
    auto result = async::block_on(engine::engine_execute_proposal(runtime, p));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result.ok() || result->results.size() != p.actions.size()) {
      std::fprintf(stderr, "run failed\n");
      return -1;
    }
    best = std::min(best,
                    std::chrono::duration<double, std::micro>(elapsed).count() / p.actions.size());
  }
  return best;
}

}  // namespace

int main() {
  struct Variant {
    const char* name;
    bool tool_calls;
    ir::FailureBehavior behavior;
  };
  const Variant variants[] = {
      {"state writes, sequential", false, ir::FailureBehavior::abort},
      {"state writes, concurrent", false, ir::FailureBehavior::skip},
      {"tool calls,   sequential", true, ir::FailureBehavior::abort},
      {"tool calls,   concurrent", true, ir::FailureBehavior::skip},
  };
  std::printf("%-26s %14s %14s %8s\n", "proposal", "1,000 (us/a)", "10,000 (us/a)", "growth");
  for (const Variant& v : variants) {
    const double small = micros_per_action(proposal(1000, v.tool_calls, v.behavior));
    const double large = micros_per_action(proposal(10000, v.tool_calls, v.behavior));
    std::printf("%-26s %14.2f %14.2f %8.2f\n", v.name, small, large, large / small);
  }
  return 0;
}
