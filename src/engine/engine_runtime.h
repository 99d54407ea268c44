// EngineRuntime: the executor object and everything a proposal run needs.
//
// A runtime owns or shares: the state store, the tool registry, the policies,
// the event log (shared between runtimes made with shared state), the rate
// limiter and the result cache (its own), the tool-callback slot, the stored
// results of idempotent actions, the optional capability set and cost budget,
// the replanning settings and callback, and optional attachments (inference
// tools, memory engine, trajectory store). Every field that changes while
// the runtime lives sits behind its own asynchronous lock; the attachments
// are fixed when the runtime is made (EngineAttachments) and never change.
//
// Runtimes are handled by shared pointer; all operations take it and all
// mutation is interior, so one runtime serves concurrent callers from any
// thread. No operation here fails: they only allocate and copy.
//
// Lock discipline (held by the executor and dispatch, see their headers):
// at most one engine lock is awaited while another is held, in the orders
// capabilities -> event log, policies -> event log, event log ->
// idempotent results, memory -> event log; the idempotent-results mutex is
// innermost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/async.h"
#include "core/json/value.h"
#include "core/result.h"
#include "engine/engine_attachments.h"
#include "engine/engine_limits.h"
#include "engine/monotonic_clock.h"
#include "engine/rate_limiter.h"
#include "engine/result_cache.h"
#include "eventlog/event_log.h"
#include "formats/execution_results.h"
#include "ir/actions.h"
#include "ir/tool_schema.h"
#include "state/policy_engine.h"
#include "state/state_store.h"

namespace kel::engine {

// A value and the asynchronous lock that guards it.
template <class T, class Lock = async::Mutex>
struct Guarded {
  Lock lock;
  T value{};
};

using SharedRegistry = std::shared_ptr<Guarded<ir::ToolRegistry, async::RwLock>>;
using SharedPolicies = std::shared_ptr<Guarded<state::PolicyEngine, async::RwLock>>;
using SharedEventLog = std::shared_ptr<Guarded<eventlog::EventLog>>;

struct EngineRuntime {
  std::shared_ptr<state::StateStore> state;
  SharedRegistry tools;
  SharedPolicies policies;
  SharedEventLog event_log;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<ResultCache> cache;
  Guarded<std::shared_ptr<ToolCallback>> tool_callback;
  Guarded<std::unordered_map<std::string, formats::ActionResult>> idempotent_results;
  Guarded<std::optional<CostBudget>, async::RwLock> cost_budget;
  Guarded<std::optional<CapabilitySet>, async::RwLock> capabilities;
  std::shared_ptr<InferenceTools> inference;
  std::shared_ptr<AttachedMemory> memory;
  std::optional<TrajectoryStore> trajectory_store;
  Guarded<std::shared_ptr<ReplanCallback>> replan_callback;
  Guarded<ReplanConfig, async::RwLock> replan_config;
  bool learning_enabled = false;
  // Time seams: attempt durations, and the waits of retries and replans.
  std::shared_ptr<const MonotonicClock> clock;
  std::shared_ptr<Sleeper> sleeper;
  std::shared_ptr<ReplacementVerifier> verifier;
};

using Runtime = std::shared_ptr<EngineRuntime>;

// A fresh runtime: new store, registry, policies and log (the log writes
// `attachments.event_log_file` when given).
Runtime engine_runtime_new(EngineAttachments attachments = {});
// A runtime on the given store, log and policies (nothing copied, so writes
// through one runtime are seen through the others); its own registry, cache,
// limiter and slots. `attachments.event_log_file` is not used.
Runtime engine_runtime_with_shared_state(std::shared_ptr<state::StateStore> state,
                                         SharedEventLog event_log, SharedPolicies policies,
                                         EngineAttachments attachments = {});
// Installs the callback on a runtime its caller alone holds, replacing one.
Runtime engine_runtime_with_tool_callback(Runtime runtime, std::shared_ptr<ToolCallback> callback);
// Installs the callback, replacing the one in the slot; it stays until replaced.
async::Task<void> engine_set_tool_callback(const Runtime& runtime,
                                           std::shared_ptr<ToolCallback> callback);

bool capability_tool_allowed(const CapabilitySet& set, const std::string& tool);
bool capability_state_key_allowed(const CapabilitySet& set, const std::string& key);

// Appends one event, holding the event log's lock for that alone.
async::Task<void> append_event(const Runtime& runtime, eventlog::EventKind kind,
                               std::optional<std::string> action_id,
                               std::optional<std::string> proposal_id,
                               eventlog::EventData data = {});
// The number of events in the log, read under the event log's lock.
async::Task<std::uint64_t> event_count(const Runtime& runtime);

// The values, just before the action runs, of every key it touches (its
// state dependencies, its expected-effect keys and, for a state write, its
// string "key"); keys without a value are left out.
ir::Map capture_state_before(const state::StateStore& state, const ir::Action& action);

// ---- Running a proposal (execute_proposal.cpp) ----
// The engine's entry for running a proposal: the run with replanning (replanning.h) inside the
// diagnostic span "proposal.execute" (fields proposal_id and action_count, opened only when
// tracing is on). Never fails: every problem is an action's result or an event, as the executor
// (proposal_executor.h) and the replanning loop say.
async::Task<formats::ProposalResult> engine_execute_proposal(const Runtime& runtime,
                                                             const ir::ActionProposal& proposal);

}  // namespace kel::engine
