/*
 * Carries one action from its first check to a final ActionResult, logging events along the way.
 * execute_action_in_span wraps execute_action, which looks for a stored idempotent result, then
 * asks rejection, then hands over to run_attempts. That loop calls run_attempt and ends in
 * record_success on the first good outcome or in exhausted_result when the attempts run out. The
 * stages meet in the runtime's state store, event log and lock-guarded tables, so locks are scoped
 * tightly and released before a dispatch or a sleep.
 */
#include "engine/action_execution.h"

#include <limits>
#include <vector>

#include "core/time.h"
#include "core/trace.h"
#include "engine/action_dispatch.h"
#include "engine/result_cache.h"
#include "state/action_validator.h"

namespace kel::engine {

namespace {

using eventlog::EventKind;
constexpr std::string_view kTraceTarget = "kel_engine::executor";

// The stored result of an identical idempotent action, renamed for this one.
async::Task<std::optional<formats::ActionResult>> reuse_stored(const Runtime& runtime,
                                                               const ir::Action& action,
                                                               const std::string& proposal_id) {
  const std::string key = action_cache_key(action);
  std::optional<formats::ActionResult> stored;
  {
    // The entry is copied out inside this scope, so the lock is gone before the append below
    // suspends, and the renaming further down leaves the stored entry untouched.
    auto guard = co_await runtime->idempotent_results.lock.lock();
    auto it = runtime->idempotent_results.value.find(key);
    if (it != runtime->idempotent_results.value.end()) stored = it->second;
  }
  if (!stored) co_return std::nullopt;
  // The event names the action that really ran, so it has to be built before action_id is
  // overwritten below.
  eventlog::EventData data{{"cached_action_id", stored->action_id}};
  co_await append_event(runtime, EventKind::action_deduplicated, action.id, proposal_id,
                        std::move(data));
  stored->action_id = action.id;
  // Nothing ran this time, hence zero duration. Output and state_changes stay those of the stored
  // run: they are reported again, but not written to the state store again.
  stored->duration_ms = 0.0;
  stored->timestamp = core::now_utc();
  co_return stored;
}

// Gives the refusal text, or none when the set has no objection. A tool call is judged by its tool
// name alone and a state read or write by its "key" parameter; an assertion is never refused here.
std::optional<std::string> capability_refusal(const CapabilitySet& set, const ir::Action& action) {
  if (action.type == ir::ActionType::tool_call) {
    if (action.tool && !capability_tool_allowed(set, *action.tool)) {
      return "capability denied: tool '" + *action.tool + "' not allowed";
    }
    return std::nullopt;
  }
  if (action.type == ir::ActionType::assertion) return std::nullopt;
  // A missing or non-string key leaves no text to compare, so it yields no refusal at this point;
  // the validation that follows in rejection still sees the action.
  auto key = action.parameters.find("key");
  if (key == action.parameters.end() || !key->second.is_string()) return std::nullopt;
  const auto& text = key->second.get_ref<const std::string&>();
  if (capability_state_key_allowed(set, text)) return std::nullopt;
  return "capability denied: state key '" + text + "' not allowed";
}

// The rejection message of the capability, validation or policy checks,
// after its event was appended; none when the action may run.
async::Task<std::optional<std::string>> rejection(const Runtime& runtime, const ir::Action& action,
                                                  const std::string& proposal_id) {
  {
    auto guard = co_await runtime->capabilities.lock.read();
    // Without a configured capability set nothing is refused here and the action goes on to
    // validation.
    if (const auto& set = runtime->capabilities.value) {
      if (auto refusal = capability_refusal(*set, action)) {
        co_await append_event(runtime, EventKind::action_rejected, action.id, proposal_id);
        co_return refusal;
      }
    }
  }
  state::ActionValidation validation;
  {
    // The tools lock covers just the validation call. Its result is an own object, so the
    // rejection event below is appended with the lock already released.
    auto guard = co_await runtime->tools->lock.read();
    validation = state::validate_action(action, *runtime->state, runtime->tools->value);
  }
  if (!validation.valid()) {
    std::vector<std::string> messages;
    for (const auto& issue : validation.issues) messages.push_back(issue.message);
    co_await append_event(runtime, EventKind::action_rejected, action.id, proposal_id);
    co_return join_messages(messages);
  }
  // This guard lives to the end of the function, because the violations are gathered, logged and
  // joined under the same read lock.
  auto guard = co_await runtime->policies->lock.read();
  const auto violations = runtime->policies->value.check(action, *runtime->state);
  if (violations.empty()) co_return std::nullopt;
  std::vector<std::string> messages;
  for (const auto& v : violations)
    messages.push_back("policy '" + v.policy_name + "': " + v.message);
  co_await append_event(runtime, EventKind::policy_violation, action.id, proposal_id);
  co_return join_messages(messages);
}

// What one run of the dispatch hands on to record_success. The mark travels with it so that the
// change log can still be read from the attempt's start after the dispatch has ended.
struct Attempt {
  Result<json::Value> outcome;
  double duration_ms = 0;
  state::StateStore::Mark mark;  // the change log's end when the attempt started, held
};

async::Task<Attempt> run_attempt(const Runtime& runtime, const ir::Action& action) {
  const MonotonicTime start = runtime->clock->now();
  // Taken before the dispatch, so that the writes the dispatch makes lie after the mark. Taken
  // later, they would be missing from the reported state changes.
  state::StateStore::Mark mark = runtime->state->hold_mark();
  Result<json::Value> outcome = Err(std::string());
  if (auto deadline = attempt_deadline(action.timeout_ms)) {
    // A zero limit is judged at the dispatch's first wait and never ends a call already running:
    // blocking work then runs in place, and the attempt succeeds exactly when nothing waited.
    const AttemptLimit limit =
        deadline->count() > 0 ? AttemptLimit::can_end_a_wait : AttemptLimit::zero;
    // An empty race result means the limit ended the dispatch. Reading timeout_ms for the message
    // is sound, since attempt_deadline gives a deadline only when that value is present.
    auto raced = co_await async::timeout(*deadline, dispatch_action(runtime, action, limit));
    outcome = raced ? std::move(raced.value())
                    : Err("action timed out after " + std::to_string(*action.timeout_ms) + "ms");
  } else {
    outcome = co_await dispatch_action(runtime, action);
  }
  co_return Attempt{std::move(outcome), core::elapsed_ms(start, runtime->clock->now()),
                    std::move(mark)};
}

// Writes the expected effects, gathers the state changes and reports success.
async::Task<formats::ActionResult> record_success(const Runtime& runtime, const ir::Action& action,
                                                  const std::string& proposal_id, Attempt attempt) {
  // Expected effects go in first because merge keeps keys already there: with an expected effect
  // a=2 and an attempt that itself wrote a=1 and b=3, the report is a=2, b=3.
  ir::Map changes;
  for (const auto& [key, value] : action.expected_effects) {
    runtime->state->set(key, value, action.id);
    changes[key] = value;
  }
  // What the attempt wrote itself, where no expected effect overrides it.
  ir::Map written = runtime->state->first_new_values_since(attempt.mark.position());
  changes.merge(written);
  {
    auto guard = co_await runtime->event_log->lock.lock();
    auto& log = runtime->event_log->value;
    const double d = attempt.duration_ms;
    // JSON has no infinity or NaN, so a non-finite duration is logged as null; the result below
    // keeps the raw number.
    log.append(EventKind::action_succeeded, action.id, proposal_id,
               {{"duration_ms", std::isfinite(d) ? json::Value(d) : json::Value(nullptr)}});
    if (!changes.empty())
      log.append(EventKind::state_changed, action.id, proposal_id,
                 eventlog::data_of("changes", json::Value(changes)));
  }
  formats::ActionResult result;
  result.action_id = action.id;
  result.status = formats::ActionStatus::succeeded;
  result.output = std::move(attempt.outcome.value());
  result.state_changes = std::move(changes);
  result.duration_ms = attempt.duration_ms;
  result.timestamp = core::now_utc();
  co_return result;
}

// Turns the last failure into a skipped or a failed result, as the action's failure behaviour
// asks. The fallback text is a guard: attempt_count is at least 1, so run_attempts arrives here
// with an error set.
formats::ActionResult exhausted_result(const ir::Action& action,
                                       std::optional<std::string> last_error) {
  if (action.failure_behavior == ir::FailureBehavior::skip) {
    return formats::skipped_action_result(action.id, last_error.value_or("all attempts exhausted"));
  }
  formats::ActionResult result;
  result.action_id = action.id;
  result.status = formats::ActionStatus::failed;
  result.error = std::move(last_error);
  result.timestamp = core::now_utc();
  return result;
}

// With max_retries 2 this gives 3 attempts. At 4294967295 adding one would wrap to 0 and the loop
// would make no attempt at all, so the count stays at that maximum.
std::uint32_t attempt_count(const ir::Action& action) {
  if (action.failure_behavior != ir::FailureBehavior::retry) return 1;
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  return action.max_retries == most ? most : action.max_retries + 1;
}

// Events for a failure followed by a success run: executing, failed, retrying with attempt 2,
// executing, succeeded. Returns at the first success; otherwise only the latest error survives
// into the result.
async::Task<ActionOutcome> run_attempts(const Runtime& runtime, const ir::Action& action,
                                        const std::string& proposal_id) {
  const std::uint32_t attempts = attempt_count(action);
  std::optional<std::string> last_error;
  std::uint32_t retries = 0;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    const std::uint64_t number = std::uint64_t{i} + 1;
    if (i >= 1) {
      ++retries;
      // The wait comes before the retrying event, so that event marks the moment the new attempt
      // begins and not the moment the old one failed.
      co_await runtime->sleeper->sleep(retry_backoff(i));
      eventlog::EventData data{{"attempt", number}};
      co_await append_event(runtime, EventKind::action_retrying, action.id, proposal_id,
                            std::move(data));
    }
    co_await append_event(runtime, EventKind::action_executing, action.id, proposal_id);
    Attempt attempt = co_await run_attempt(runtime, action);
    if (attempt.outcome.ok()) {
      formats::ActionResult result =
          co_await record_success(runtime, action, proposal_id, std::move(attempt));
      co_return ActionOutcome{std::move(result), retries};
    }
    last_error = attempt.outcome.error();
    eventlog::EventData data{{"error", *last_error}, {"attempt", number}};
    co_await append_event(runtime, EventKind::action_failed, action.id, proposal_id,
                          std::move(data));
  }
  co_return ActionOutcome{exhausted_result(action, std::move(last_error)), retries};
}

void trace_completion(const formats::ActionResult& result) {
  if (!core::tracing_enabled()) return;
  const auto status = formats::action_status_display_name(result.status);
  // Results that never got a duration, such as the failed one built in exhausted_result, are
  // traced with "none" in its place.
  if (result.duration_ms) {
    core::trace_event(core::TraceLevel::info, kTraceTarget, "action completed",
                      {{"status", status}, {"duration_ms", *result.duration_ms}});
  } else {
    core::trace_event(core::TraceLevel::info, kTraceTarget, "action completed",
                      {{"status", status}, {"duration_ms", "none"}});
  }
}

// "action." and the type's JSON name.
std::string_view action_span_name(ir::ActionType type) {
  // The tool call leaves the switch so that the function ends in a return on every path. The views
  // point at string literals and stay valid after the call.
  switch (type) {
    case ir::ActionType::state_write:
      return "action.state_write";
    case ir::ActionType::state_read:
      return "action.state_read";
    case ir::ActionType::assertion:
      return "action.assertion";
    case ir::ActionType::tool_call:
      break;
  }
  return "action.tool_call";
}

// Rejected and failed both count as errors; a status not named here, such as a skip, leaves the
// span's status unset.
eventlog::SpanStatus span_status_of(formats::ActionStatus status) {
  switch (status) {
    case formats::ActionStatus::succeeded:
      return eventlog::SpanStatus::ok;
    case formats::ActionStatus::rejected:
    case formats::ActionStatus::failed:
      return eventlog::SpanStatus::error;
    default:
      return eventlog::SpanStatus::unset;
  }
}

}  // namespace

std::string join_messages(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& m : messages) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  return joined;
}

std::chrono::nanoseconds retry_backoff(std::uint32_t attempt_index) {
  const std::uint32_t doublings = attempt_index == 0 ? 0 : attempt_index - 1;
  // Bounds the shift before it is made, since a large index would push bits out or shift by more
  // than the width. Index 1 waits 100 ms, index 10 waits 51200 ms, and index 11 would be 102400 ms
  // and is cut to 60 s.
  if (doublings >= 32) return kMaxRetryBackoff;
  const std::chrono::milliseconds wait(std::uint64_t{100} << doublings);
  return std::min<std::chrono::nanoseconds>(wait, kMaxRetryBackoff);
}

std::optional<std::chrono::nanoseconds> attempt_deadline(std::optional<std::uint64_t> timeout_ms) {
  // The bound is 9223372036854 ms; one more, multiplied by 1000000, would no longer fit a signed
  // 64-bit nanosecond count. The check also makes the cast below lossless.
  if (!timeout_ms || *timeout_ms > kMostRepresentableMs) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
}

async::Task<ActionOutcome> execute_action(const Runtime& runtime, const ir::Action& action,
                                          const std::string& proposal_id) {
  if (action.idempotent) {
    if (auto reused = co_await reuse_stored(runtime, action, proposal_id))
      co_return ActionOutcome{std::move(*reused), 0};
  }
  if (auto message = co_await rejection(runtime, action, proposal_id)) {
    co_return ActionOutcome{formats::rejected_action_result(action.id, std::move(*message)), 0};
  }
  co_await append_event(runtime, EventKind::action_validated, action.id, proposal_id);
  ActionOutcome outcome = co_await run_attempts(runtime, action, proposal_id);
  // Only successes are stored, so an identical action after a failure, skip or rejection runs
  // again. The stored copy carries this action's id, which reuse_stored later reports as the
  // cached one.
  if (action.idempotent && outcome.result.status == formats::ActionStatus::succeeded) {
    const std::string key = action_cache_key(action);
    auto guard = co_await runtime->idempotent_results.lock.lock();
    runtime->idempotent_results.value.insert_or_assign(key, outcome.result);
  }
  trace_completion(outcome.result);
  co_return outcome;
}

async::Task<ActionOutcome> execute_action_in_span(const Runtime& runtime, const ir::Action& action,
                                                  const RunContext& run) {
  eventlog::EventData data = eventlog::data_of("action_id", action.id);
  if (action.tool) data.emplace("tool", *action.tool);
  eventlog::SpanId span_id;
  {
    // Released before the action runs: record_success takes the same lock, and holding it here
    // would leave both waiting for good.
    auto guard = co_await runtime->event_log->lock.lock();
    span_id = runtime->event_log->value.start_span(action_span_name(action.type), run.trace_id,
                                                   run.parent_span_id, std::move(data));
  }
  std::optional<core::TraceSpan> diagnostic;
  if (core::tracing_enabled()) {
    diagnostic.emplace(
        core::TraceLevel::info, kTraceTarget, "action.process",
        core::TraceFieldArgs{{"action_id", action.id},
                             {"action_type", ir::action_type_name(action.type)},
                             {"tool", action.tool ? std::string_view(*action.tool) : "none"}});
  }
  ActionOutcome outcome = co_await execute_action(runtime, action, run.proposal_id);
  // Ends the diagnostic span here, so it does not include the wait for the event log's lock below.
  diagnostic.reset();
  {
    auto guard = co_await runtime->event_log->lock.lock();
    runtime->event_log->value.finish_span(span_id, span_status_of(outcome.result.status));
  }
  co_return outcome;
}

}  // namespace kel::engine
