// The interfaces through which the engine meets code outside it: the tool
// callback, the inference tools, the memory engine, the replan callback, the
// verifier of replacement proposals, and the sleep of retries and replans.
// The other components' adapters to these ports are named executor_port_*
// (inference/tools/executor_port_inference_tools.h,
// memgine/executor_port_memory.h).
//
// Only the tool callback and the replanning settings change while a runtime
// lives; everything in EngineAttachments is fixed when the runtime is made.
// No Python method makes any of these attachments; C++ callers (and tests)
// do. Implementations must be safe to call from any thread; the engine never
// holds one of its own locks while it awaits a callback, the inference tools
// or the verifier, and holds the memory engine's lock (AttachedMemory) around
// every memory call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async/async.h"
#include "core/json/value.h"
#include "core/result.h"
#include "engine/engine_limits.h"
#include "engine/monotonic_clock.h"
#include "engine/served_actions.h"
#include "formats/consolidation_report.h"
#include "formats/skill_records.h"
#include "formats/trace_event.h"
#include "ir/actions.h"
#include "state/state_store.h"

namespace kel::engine {

// What a tool call is made for: the actions its code serves (this call's
// action innermost, see served_actions.h), and whether the action's time
// limit may abandon the call while it runs (a limit above zero; a zero limit
// ends only a dispatch that waits, never a call already running).
struct ToolCallOrigin {
  ServedActions serving;
  bool time_limited = false;
};

// The caller's tools. A failure text beginning "unknown tool" declines the
// tool, which then goes to the built-in tools. Code that blocks its thread
// (a Python callable) runs inside a ServingScope of `origin.serving`, where
// blocking is allowed (async::may_block_here, in a ReentryScope) when the
// call is not time-limited, else on the blocking pool, owning what it uses:
// the engine abandons a time-limited call when the action's time runs out.
class ToolCallback {
 public:
  virtual ~ToolCallback() = default;
  virtual async::Task<Result<json::Value>> call(const std::string& tool,
                                                const json::Value& parameters,
                                                const ToolCallOrigin& origin) = 0;
};

// The inference engine's tool operation: "infer", "embed", "classify",
// "transcribe" and "synthesize" (a grounded inference arrives as "infer",
// its memory context already in "context"). Failures are display texts.
class InferenceTools {
 public:
  virtual ~InferenceTools() = default;
  virtual async::Task<Result<json::Value>> run_tool(const std::string& tool,
                                                    const json::Value& parameters) = 0;
};

// What the engine uses of a memory engine. Called with the AttachedMemory
// lock held; none of these fails.
class MemoryEngine {
 public:
  virtual ~MemoryEngine() = default;
  virtual async::Task<formats::ConsolidationReport> consolidate() = 0;
  // The memory context of a one-message grounded request for a prompt, with the default budget,
  // after embedding what is queued: it carries every fact it needs, whatever earlier contexts
  // listed, and adds nothing to that list; may be empty.
  virtual async::Task<std::string> grounding_context(std::string prompt) = 0;
  virtual async::Task<std::vector<formats::DistilledSkill>> distill_skills(
      const std::vector<formats::TraceEvent>& events) = 0;
  virtual void ingest_distilled_skills(const std::vector<formats::DistilledSkill>& skills) = 0;
  virtual std::vector<std::string> domains_needing_evolution(double threshold) = 0;
  // Asks for new skills of the domain from the failures, ingests and returns them.
  virtual async::Task<std::vector<formats::DistilledSkill>> evolve_skills(
      const std::vector<formats::TraceEvent>& failures, const std::string& domain) = 0;
  virtual double evolution_threshold() const = 0;
};

struct AttachedMemory {
  async::Mutex lock;
  std::shared_ptr<MemoryEngine> engine;
};

// The directory of the daily trajectory files.
struct TrajectoryStore {
  std::filesystem::path dir;
};

struct FailedActionInfo {
  std::string action_id;
  std::string error;
  std::optional<std::string> tool;
  ir::Map parameters;
};

// What a replan callback is told about the failed run.
struct ReplanContext {
  std::string proposal_id;  // the caller's proposal, also after replacements
  std::vector<FailedActionInfo> failed_actions;
  std::vector<std::string> completed_action_ids;
  std::string source;
  state::StateSnapshot state_snapshot;
  ir::Map context;
  std::uint64_t action_count = 0;
  std::uint32_t attempt = 0;  // counted from 1
  std::uint32_t remaining_replans = 0;
};

class ReplanCallback {
 public:
  virtual ~ReplanCallback() = default;
  // A replacement proposal, or the failure text.
  virtual async::Task<Result<ir::ActionProposal>> replan(const ReplanContext& context) = 0;
};

// Checks a replacement proposal without running it, against a snapshot of the
// live state and the registered tool names; returns the messages of the
// problems that make it invalid, in the order found (none when valid).
class ReplacementVerifier {
 public:
  virtual ~ReplacementVerifier() = default;
  virtual std::vector<std::string> errors(const ir::ActionProposal& proposal,
                                          const state::StateSnapshot& state,
                                          const std::unordered_set<std::string>& tool_names,
                                          std::size_t max_actions) = 0;
};

// The waits between attempts and before replans (tests pass one that only
// records the waits asked for).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual async::Task<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// The task runtime's timers.
std::shared_ptr<Sleeper> timer_sleeper();

// Everything fixed when a runtime is made. Absent members keep the defaults:
// no limits, no attachments, learning off, the steady clock, real timers and
// the simulation verifier of replacements (simulation_verifier.h).
struct EngineAttachments {
  std::optional<CapabilitySet> capabilities;
  std::optional<CostBudget> cost_budget;
  std::shared_ptr<InferenceTools> inference;
  std::shared_ptr<MemoryEngine> memory;
  bool learning_enabled = false;  // runs the learning hooks when a memory engine is attached
  std::optional<TrajectoryStore> trajectory_store;
  std::shared_ptr<ReplanCallback> replan_callback;
  std::shared_ptr<ReplacementVerifier> verifier;
  std::optional<std::filesystem::path> event_log_file;
  std::shared_ptr<const MonotonicClock> clock;
  std::shared_ptr<Sleeper> sleeper;
};

}  // namespace kel::engine
