/*
 * Builds runtimes and holds the small operations that work on them. Both constructors go through
 * one assembling step, so they differ only in whether the state store, event log and policies are
 * made afresh or handed in. The functions that append events, count them or swap the tool callback
 * wait for the lock stored beside the value. The capability checks and the state capture take no
 * lock themselves and work on what they are given, so a caller reading a runtime's capability set
 * must hold that set's lock around the check.
 */
#include "engine/engine_runtime.h"

#include "engine/simulation_verifier.h"

#include <set>
#include <utility>

namespace kel::engine {

namespace {

class TimerSleeper final : public Sleeper {
 public:
  async::Task<void> sleep(std::chrono::nanoseconds duration) override {
    co_await async::sleep(duration);
  }
};

// Fills the parts every constructor builds afresh, and the fixed attachments.
Runtime assemble(std::shared_ptr<state::StateStore> state, SharedEventLog event_log,
                 SharedPolicies policies, EngineAttachments attachments) {
  auto runtime = std::make_shared<EngineRuntime>();
  // The limiter, the cache and the runtime share this one clock, so a clock from the attachments
  // drives them together. It is copied twice and moved only at its last use, since an earlier move
  // would leave the later users with a null clock.
  auto clock = attachments.clock ? std::move(attachments.clock) : steady_monotonic_clock();
  runtime->state = std::move(state);
  runtime->tools = std::make_shared<Guarded<ir::ToolRegistry, async::RwLock>>();
  runtime->policies = std::move(policies);
  runtime->event_log = std::move(event_log);
  runtime->rate_limiter = std::make_shared<RateLimiter>(clock);
  runtime->cache = std::make_shared<ResultCache>(clock);
  runtime->cost_budget.value = std::move(attachments.cost_budget);
  runtime->capabilities.value = std::move(attachments.capabilities);
  runtime->inference = std::move(attachments.inference);
  // Without an engine the pointer stays null, which is what the executor and the learning hooks
  // test before they dereference the engine inside.
  if (attachments.memory) {
    runtime->memory = std::make_shared<AttachedMemory>();
    runtime->memory->engine = std::move(attachments.memory);
  }
  runtime->trajectory_store = std::move(attachments.trajectory_store);
  runtime->replan_callback.value = std::move(attachments.replan_callback);
  runtime->learning_enabled = attachments.learning_enabled;
  runtime->clock = std::move(clock);
  runtime->sleeper = attachments.sleeper ? std::move(attachments.sleeper) : timer_sleeper();
  runtime->verifier =
      attachments.verifier ? std::move(attachments.verifier) : simulation_verifier();
  return runtime;
}

}  // namespace

std::shared_ptr<Sleeper> timer_sleeper() {
  // Built once, even if threads race to the first call, and shared by each runtime that brings no
  // sleeper; it has no fields, so there is no state to mix up.
  static const auto sleeper = std::make_shared<TimerSleeper>();
  return sleeper;
}

Runtime engine_runtime_new(EngineAttachments attachments) {
  auto log = std::make_shared<Guarded<eventlog::EventLog>>();
  // No lock is taken because nothing else holds this pointer yet.
  log->value = eventlog::EventLog(attachments.event_log_file);
  return assemble(std::make_shared<state::StateStore>(), std::move(log),
                  std::make_shared<Guarded<state::PolicyEngine, async::RwLock>>(),
                  std::move(attachments));
}

Runtime engine_runtime_with_shared_state(std::shared_ptr<state::StateStore> state,
                                         SharedEventLog event_log, SharedPolicies policies,
                                         EngineAttachments attachments) {
  return assemble(std::move(state), std::move(event_log), std::move(policies),
                  std::move(attachments));
}

Runtime engine_runtime_with_tool_callback(Runtime runtime, std::shared_ptr<ToolCallback> callback) {
  // The caller alone holds the runtime, so the slot is free.
  auto guard = runtime->tool_callback.lock.try_lock();
  runtime->tool_callback.value = std::move(callback);
  return runtime;
}

async::Task<void> engine_set_tool_callback(const Runtime& runtime,
                                           std::shared_ptr<ToolCallback> callback) {
  auto guard = co_await runtime->tool_callback.lock.lock();
  // The swap leaves the old callback in the parameter, which outlives the guard's release.
  runtime->tool_callback.value.swap(callback);
  guard.release();
  // The replaced callback is released here, outside the lock.
}

async::Task<void> append_event(const Runtime& runtime, eventlog::EventKind kind,
                               std::optional<std::string> action_id,
                               std::optional<std::string> proposal_id, eventlog::EventData data) {
  auto guard = co_await runtime->event_log->lock.lock();
  runtime->event_log->value.append(kind, std::move(action_id), std::move(proposal_id),
                                   std::move(data));
}

async::Task<std::uint64_t> event_count(const Runtime& runtime) {
  auto guard = co_await runtime->event_log->lock.lock();
  co_return runtime->event_log->value.event_count();
}

bool capability_tool_allowed(const CapabilitySet& set, const std::string& tool) {
  // Denial wins over permission, and an empty allow list means no restriction. With allowed {a, b}
  // and denied {b}, a passes while b and c are refused; with allowed empty, only b is refused.
  if (set.denied_tools.contains(tool)) return false;
  return set.allowed_tools.empty() || set.allowed_tools.contains(tool);
}

bool capability_state_key_allowed(const CapabilitySet& set, const std::string& key) {
  return set.allowed_state_keys.empty() || set.allowed_state_keys.contains(key);
}

ir::Map capture_state_before(const state::StateStore& state, const ir::Action& action) {
  // The set merges the three sources so that a key named twice is read once: dependencies {a, b},
  // an effect on b and a write to c give three reads.
  std::set<std::string> keys(action.state_dependencies.begin(), action.state_dependencies.end());
  for (const auto& [key, value] : action.expected_effects) keys.insert(key);
  if (const std::string* written = action.state_write_key()) keys.insert(*written);
  ir::Map before;
  for (const std::string& key : keys) {
    if (auto value = state.get(key)) before.emplace(key, std::move(*value));
  }
  return before;
}

}  // namespace kel::engine
