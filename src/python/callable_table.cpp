// Every callable of the module, described once. Later method families add
// their rows here, keeping the class's and the module's published order.
#include "python/callable_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/entry_wrapper.h"
#include "python/method_bodies.h"

namespace kel::python {

namespace {

constexpr Param text(const char* name) {
  return {name, ParamKind::text, false};
}
constexpr Param optional_text(const char* name) {
  return {name, ParamKind::text, true};
}
constexpr Param path(const char* name) {
  return {name, ParamKind::path, false};
}
constexpr Param optional_path(const char* name) {
  return {name, ParamKind::path, true};
}
constexpr Param u32(const char* name) {
  return {name, ParamKind::u32, false};
}
constexpr Param optional_u32(const char* name) {
  return {name, ParamKind::u32, true};
}
constexpr Param optional_u64(const char* name) {
  return {name, ParamKind::u64, true};
}
constexpr Param optional_real(const char* name) {
  return {name, ParamKind::real, true};
}
constexpr Param optional_flag(const char* name) {
  return {name, ParamKind::flag, true};
}
constexpr Param text_list(const char* name) {
  return {name, ParamKind::text_list, false};
}
constexpr Param optional_text_list(const char* name) {
  return {name, ParamKind::text_list, true};
}
constexpr Param u64_defaulting_to(const char* name, std::uint64_t value) {
  return {name, ParamKind::u64, false, value};
}
constexpr Param callable(const char* name) {
  return {name, ParamKind::callable, false};
}
constexpr Param callable_or_none(const char* name) {
  return {name, ParamKind::callable_or_none, false};
}
constexpr Param optional_callable(const char* name) {
  return {name, ParamKind::callable, true};
}

constexpr auto held = InterpreterLock::held;
constexpr auto released = InterpreterLock::released;

template <class... P>
constexpr CallableSpec method(const char* name, Body body, InterpreterLock lock, const char* doc,
                              P... params) {
  return CallableSpec{name, {params...}, sizeof...(P), doc, lock, body, true};
}

template <class... P>
constexpr CallableSpec function(const char* name, Body body, InterpreterLock lock, const char* doc,
                                P... params) {
  return CallableSpec{name, {params...}, sizeof...(P), doc, lock, body, false};
}

constexpr const char* kEnsureDreamTaskDoc =
    "Ensure a dream (memory consolidation) task exists in ~/.kel/tasks/.\n"
    "Returns true if a new task was created, false if one already existed.";
constexpr const char* kRegisterPolicyDoc =
    "Register a policy that the runtime itself enforces on every action.\n"
    "rule types: \"deny_tool\", \"deny_tool_param\", \"require_state\"";
constexpr const char* kSetReplanConfigDoc =
    "Set replan configuration on this runtime.\n"
    "max_replans: 0 = disabled (default). delay_ms: delay between attempts.";
constexpr const char* kEventCountDoc = "Count of events in the runtime's execution log.";
constexpr const char* kSecretPutDoc =
    "Store a UTF-8 secret. Replaces any existing value at (service, key).";
constexpr const char* kSecretGetDoc = "Read a UTF-8 secret. Raises if not found.";
constexpr const char* kSecretDeleteDoc = "Delete a secret (idempotent).";
constexpr const char* kSecretStatusDoc = "Check if a secret exists without revealing the value.";
constexpr const char* kSecretAvailableDoc = "Is an OS secret store backend available on this host?";
constexpr const char* kVerifyProposalDoc =
    "Verify a proposal against this runtime's current state and registered tools.\n"
    "Returns JSON: {valid, issues, simulated_state}.";
constexpr const char* kExecuteProposalDoc =
    "Execute a proposal using this runtime's state, policies, and tools.\n"
    "The Python callback receives `{\"tool\":\"name\",\"params\":{...}}` as a JSON string\n"
    "and must return a JSON string.";
constexpr const char* kRegisterAgentRunnerDoc =
    "Store a global agent runner callback. Subsequent run_swarm / run_pipeline /\n"
    "run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls\n"
    "may omit `agent_fn` and will use the stored callback. Replacing an existing\n"
    "runner is allowed \u2014 the old one is dropped.";
constexpr const char* kBuildContextDoc =
    "Build the full 4-layer context for a query. When `model_context_window`\n"
    "is provided, dynamically sizes the assembly budget based on the model's\n"
    "context window; otherwise uses the fixed 8K default.";
constexpr const char* kBuildContextFastDoc =
    "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
    "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns.";
constexpr const char* kInferStreamDoc =
    "Stream inference events to a Python callback.\n"
    "Callback receives JSON event strings: {type:\"text\"|\"tool_start\"|\"tool_delta\"|\"done\", "
    "...}.\n"
    "Returns final result JSON with accumulated text + tool_calls.";
constexpr const char* kInferDoc = "Generate text using a local Qwen3 model. Returns plain text.";
constexpr const char* kInferTrackedDoc =
    "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata.";
constexpr const char* kEmbedDoc = "Generate embeddings for texts.";
constexpr const char* kRerankDoc =
    "Rerank candidate documents against a query using a cross-encoder\n"
    "reranker model (Qwen3-Reranker family). Returns JSON string:\n"
    "`{ranked: [{index, score, document}, ...], model_used: \"...\"}`.";
constexpr const char* kClassifyDoc = "Classify text against candidate labels.";
constexpr const char* kRouteModelDoc = "Route a prompt and return the routing decision as JSON.";
constexpr const char* kModelStatsDoc = "Get model performance stats as JSON.";
constexpr const char* kPrepareSpeechRuntimeDoc =
    "Prepare the managed speech runtime and return its root path.";
constexpr const char* kTranscribeDoc = "Transcribe a local audio file.";
constexpr const char* kSynthesizeDoc =
    "Synthesize speech to a local output file.\n"
    "\n"
    "`reference_audio_path` / `reference_text` / `voice_instruction`\n"
    "are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends\n"
    "ignore them.";
constexpr const char* kListModelsDoc = "List available models.";
constexpr const char* kPullModelDoc = "Download a model.";
constexpr const char* kRemoveModelDoc = "Remove a downloaded model.";
constexpr const char* kListModelsUnifiedDoc =
    "List all models from the unified registry (local + remote). Returns JSON array.";
constexpr const char* kRegisterModelDoc =
    "Register a model by persisting its schema to ~/.kel/models.json.";
constexpr const char* kIngestDistilledSkillsDoc = "Ingest distilled skills into the memory graph.";
constexpr const char* kListSkillsDoc = "List all skills in the memory graph.";
constexpr const char* kDomainsNeedingEvolutionDoc = "Get domains needing skill evolution.";
constexpr const char* kBrowserCloseDoc =
    "Shut down the browser session attached to this runtime. Idempotent.\n"
    "Call it for a clean teardown rather than relying on the runtime's release, which ends the "
    "browser without an orderly close.";
constexpr const char* kBrowserRunDoc =
    "Run a JSON script of browser operations against a persistent Chromium\n"
    "session attached to this runtime instance. First call lazily launches\n"
    "Chromium; subsequent calls reuse the same session so element IDs\n"
    "resolve across invocations. See `kel browse schema` for the script\n"
    "format \u2014 same shape here.\n"
    "\n"
    "`headed=True` opens a visible Chromium window instead of headless \u2014\n"
    "intended for interactive flows like first-time auth (LinkedIn, OAuth,\n"
    "SSO) where a human needs to complete sign-in / 2FA / captcha. Only\n"
    "honored on the call that first launches the session; subsequent calls\n"
    "reuse the existing browser regardless of this flag. To switch modes,\n"
    "call `browser_close()` first.";
constexpr const char* kConsolidateDoc =
    "Run memory consolidation (\"dream\") pass.\n"
    "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.\n"
    "\n"
    "The pass holds the memory engine's mutex for its whole asynchronous run, so it\n"
    "cannot release the interpreter lock while it consolidates. Callers that run\n"
    "concurrent Python threads should expect every one of them to be blocked until\n"
    "the consolidation has finished.";
constexpr const char* kInferWithContextDoc =
    "Generate text grounded with memory context from the memgine. Returns plain text.";
constexpr const char* kInferWithContextTrackedDoc =
    "Generate text grounded with memory context, with full tracking. Returns JSON.";
constexpr const char* kDistillSkillsDoc = "Distill skills from execution trace events.";
constexpr const char* kRepairSkillDoc =
    "Repair a degraded skill using local inference.\n"
    "Returns the repaired code, or None if repair fails or skill isn't broken.";
constexpr const char* kEvolveSkillsDoc =
    "Evolve skills for a domain based on failed trace events.\n"
    "Returns JSON array of newly generated DistilledSkill objects and ingests them.";
constexpr const char* kRankProposalsDoc =
    "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal.";

constexpr std::array kMethods = {
    method("register_agent_basics", register_agent_basics_method, released, ""),
    method("state_set", state_set_method, held, "", text("key"), text("value_json")),
    method("state_get", state_get_method, held, "", text("key")),
    method("state_exists", state_exists_method, held, "", text("key")),
    method("state_snapshot", state_snapshot_method, held, ""),
    method("state_keys", state_keys_method, held, ""),
    method("add_fact", add_fact_method, held, "", text("subject"), text("body"), text("kind"),
           optional_real("_confidence")),
    method("query_facts", query_facts_method, held, "", text("query"), optional_u32("k")),
    method("fact_count", fact_count_method, held, ""),
    method("build_context", build_context_method, held, kBuildContextDoc, text("query"),
           optional_u32("model_context_window")),
    method("build_context_fast", build_context_fast_method, held, kBuildContextFastDoc,
           text("query"), optional_u32("model_context_window")),
    method("register_tool", register_tool_method, released, "", text("name")),
    method("register_policy", register_policy_method, released, kRegisterPolicyDoc, text("name"),
           text("rule"), optional_text("target"), optional_text("key"), optional_text("pattern"),
           optional_text("value_json")),
    method("set_replan_config", set_replan_config_method, released, kSetReplanConfigDoc,
           u32("max_replans"), optional_u32("delay_ms")),
    method("event_count", event_count_method, released, kEventCountDoc),
    method("secret_put", secret_put_method, held, kSecretPutDoc, text("key"), text("value"),
           optional_text("service")),
    method("secret_get", secret_get_method, held, kSecretGetDoc, text("key"),
           optional_text("service")),
    method("secret_delete", secret_delete_method, held, kSecretDeleteDoc, text("key"),
           optional_text("service")),
    method("secret_status", secret_status_method, held, kSecretStatusDoc, text("key"),
           optional_text("service")),
    method("secret_available", secret_available_method, held, kSecretAvailableDoc),
    method("permission_status", permission_status_method, held, "", text("domain"),
           optional_text("target_bundle_id")),
    method("permission_request", permission_status_method, held, "", text("domain"),
           optional_text("target_bundle_id")),
    method("permission_explain", permission_explain_method, held, "", text("domain"),
           optional_text("target_bundle_id")),
    method("permission_domains", permission_domains_method, held, ""),
    method("accounts_list", accounts_list_method, held, ""),
    method("accounts_open", accounts_open_method, held, "", optional_text("account_id")),
    method("calendar_list", calendar_list_method, held, ""),
    method("calendar_events", calendar_events_method, held, "", text("start_rfc3339"),
           text("end_rfc3339"), optional_text_list("calendar_ids")),
    method("contacts_containers", contacts_containers_method, held, ""),
    method("contacts_find", contacts_find_method, held, "", text("query"),
           u64_defaulting_to("limit", 50), optional_text_list("container_ids")),
    method("mail_accounts", mail_accounts_method, held, ""),
    method("mail_inbox", mail_inbox_method, held, "", optional_text_list("account_ids")),
    method("mail_send", mail_send_method, held, "", text("send_request_json")),
    method("health_status", health_status_method, held, ""),
    method("health_sleep", health_sleep_method, held, "", text("start_rfc3339"),
           text("end_rfc3339")),
    method("health_workouts", health_workouts_method, held, "", text("start_rfc3339"),
           text("end_rfc3339")),
    method("health_activity", health_activity_method, held, "", text("start_ymd"), text("end_ymd")),
    method("browser_close", browser_close_method, released, kBrowserCloseDoc),
    method("browser_run", browser_run_method, released, kBrowserRunDoc, text("script_json"),
           optional_u32("width"), optional_u32("height"), optional_flag("headed")),
    method("verify_proposal", verify_proposal_method, released, kVerifyProposalDoc,
           text("proposal_json")),
    method("execute_proposal", execute_proposal_method, released, kExecuteProposalDoc,
           text("proposal_json"), callable_or_none("tool_fn")),
    method("infer_stream", infer_stream_method, released, kInferStreamDoc, text("prompt"),
           callable("on_event"), optional_text("model"), optional_u64("max_tokens"),
           optional_text("context"), optional_text("tools_json")),
    method("ingest_skill", ingest_skill_method, held, "", text("name"), text("code"),
           text("platform"), text("persona"), text("url_pattern"), text_list("task_keywords"),
           text("description"), optional_text("supersedes")),
    method("find_skill", find_skill_method, held, "", text("persona"), text("url"), text("task"),
           optional_u32("max_results")),
    method("report_outcome", report_outcome_method, held, "", text("skill_name"), text("outcome")),
    method("persist_memory", persist_memory_method, held, "", path("path")),
    method("load_memory", load_memory_method, held, "", path("path")),
    method("consolidate", consolidate_method, held, kConsolidateDoc),
    method("infer", infer_method, released, kInferDoc, text("prompt"), optional_text("model"),
           optional_u64("max_tokens")),
    method("infer_tracked", infer_tracked_method, released, kInferTrackedDoc, text("prompt"),
           optional_text("model"), optional_u64("max_tokens")),
    method("infer_with_context", infer_with_context_method, released, kInferWithContextDoc,
           text("prompt"), optional_text("model"), optional_u64("max_tokens")),
    method("infer_with_context_tracked", infer_with_context_tracked_method, released,
           kInferWithContextTrackedDoc, text("prompt"), optional_text("model"),
           optional_u64("max_tokens")),
    method("embed", embed_method, released, kEmbedDoc, text_list("texts"), optional_text("model")),
    method("rerank", rerank_method, released, kRerankDoc, text("query"), text_list("documents"),
           optional_text("model"), optional_u64("top_n"), optional_text("instruction")),
    method("classify", classify_method, released, kClassifyDoc, text("text"), text_list("labels"),
           optional_text("model")),
    method("prepare_speech_runtime", prepare_speech_runtime_method, released,
           kPrepareSpeechRuntimeDoc),
    method("transcribe", transcribe_method, released, kTranscribeDoc, path("audio_path"),
           optional_text("model"), optional_text("language"), optional_text("prompt"),
           optional_flag("timestamps")),
    method("synthesize", synthesize_method, released, kSynthesizeDoc, text("text"),
           optional_text("model"), optional_text("voice"), optional_text("language"),
           optional_real("speed"), optional_path("output_path"), optional_text("format"),
           optional_path("reference_audio_path"), optional_text("reference_text"),
           optional_text("voice_instruction")),
    method("list_models", list_models_method, held, kListModelsDoc),
    method("pull_model", pull_model_method, released, kPullModelDoc, text("name")),
    method("remove_model", remove_model_method, held, kRemoveModelDoc, text("name")),
    method("list_models_unified", list_models_unified_method, held, kListModelsUnifiedDoc),
    method("register_model", register_model_method, released, kRegisterModelDoc,
           text("schema_json")),
    method("route_model", route_model_method, released, kRouteModelDoc, text("prompt")),
    method("model_stats", model_stats_method, released, kModelStatsDoc),
    method("distill_skills", distill_skills_method, released, kDistillSkillsDoc,
           text("events_json")),
    method("ingest_distilled_skills", ingest_distilled_skills_method, held,
           kIngestDistilledSkillsDoc, text("skills_json")),
    method("list_skills", list_skills_method, held, kListSkillsDoc, optional_text("domain")),
    method("domains_needing_evolution", domains_needing_evolution_method, held,
           kDomainsNeedingEvolutionDoc, optional_real("threshold")),
    method("repair_skill", repair_skill_method, released, kRepairSkillDoc, text("skill_name")),
    method("evolve_skills", evolve_skills_method, released, kEvolveSkillsDoc, text("events_json"),
           text("domain")),
};

constexpr std::array kFunctions = {
    function("execute", execute_function, released, "", text("proposal_json"),
             text_list("tool_names"), callable_or_none("tool_fn")),
    function("verify", verify_function, held, "", text("proposal_json"),
             optional_text("initial_state_json"), optional_text_list("tool_names"),
             optional_u64("max_actions")),
    function("simulate", simulate_function, held, "", text("proposal_json"),
             optional_text("initial_state_json")),
    function("optimize", optimize_function, held, "", text("proposal_json")),
    function("equivalent", equivalent_function, held, "", text("p1_json"), text("p2_json")),
    function("register_agent_runner", register_agent_runner_function, held, kRegisterAgentRunnerDoc,
             callable("agent_fn")),
    function("run_swarm", run_swarm_function, released, "", text("mode"), text("agents_json"),
             text("task"), optional_callable("agent_fn"), optional_text("synthesizer_json")),
    function("run_pipeline", run_pipeline_function, released, "", text("stages_json"), text("task"),
             optional_callable("agent_fn")),
    function("run_supervisor", run_supervisor_function, released, "", text("workers_json"),
             text("supervisor_json"), text("task"), u32("max_rounds"),
             optional_callable("agent_fn")),
    function("run_map_reduce", run_map_reduce_function, released, "", text("mapper_json"),
             text("reducer_json"), text("task"), text("items_json"), optional_callable("agent_fn")),
    function("run_vote", run_vote_function, released, "", text("agents_json"), text("task"),
             optional_callable("agent_fn"), optional_text("synthesizer_json")),
    function("create_task", create_task_function, held, "", text("name"), text("prompt"),
             optional_text("trigger"), optional_text("schedule"), optional_text("system_prompt")),
    function("run_task", run_task_function, released, "", text("task_json"),
             optional_callable("agent_fn")),
    function("run_task_loop", run_task_loop_function, released, "", text("task_json"),
             optional_callable("agent_fn"), optional_u32("max_iterations")),
    function("ensure_dream_task", ensure_dream_task_function, held, kEnsureDreamTaskDoc),
    function("rank_proposals", rank_proposals_function, held, kRankProposalsDoc,
             text("candidates_json"), optional_text_list("tools"), optional_real("cost_weight")),
};

template <const auto& Specs, std::size_t I>
PyObject* entry_with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_callable(Specs[I], self, args, kwargs);
}

template <const auto& Specs, std::size_t I>
PyObject* entry_without_arguments(PyObject* self, PyObject*) {
  return run_callable(Specs[I], self, nullptr, nullptr);
}

template <class F>
PyCFunction as_c_function(F* entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

template <const auto& Specs, std::size_t I>
PyMethodDef definition_of() {
  const CallableSpec& spec = Specs[I];
  // Docstrings live as long as the definitions: for the process.
  auto* doc = new std::string(documentation_of(spec));
  if (spec.takes_no_arguments())
    return PyMethodDef{spec.name, as_c_function(&entry_without_arguments<Specs, I>), METH_NOARGS,
                       doc->c_str()};
  return PyMethodDef{spec.name, as_c_function(&entry_with_arguments<Specs, I>),
                     METH_VARARGS | METH_KEYWORDS, doc->c_str()};
}

template <const auto& Specs, std::size_t... I>
std::vector<PyMethodDef>* definitions_of(std::index_sequence<I...>) {
  auto* defs = new std::vector<PyMethodDef>{definition_of<Specs, I>()...};
  defs->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace

std::string documentation_of(const CallableSpec& spec) {
  std::string signature = std::string(spec.name) + "(" + (spec.is_method ? "$self" : "");
  for (std::size_t i = 0; i < spec.param_count; ++i) {
    if (i > 0 || spec.is_method) signature += ", ";
    signature += spec.params[i].name;
    if (spec.params[i].defaults_to_none) signature += "=None";
    if (spec.params[i].default_integer)
      signature.append("=").append(std::to_string(*spec.params[i].default_integer));
  }
  return signature + ")\n--\n\n" + spec.doc;
}

PyMethodDef* kel_runtime_method_defs() {
  static std::vector<PyMethodDef>* defs =
      definitions_of<kMethods>(std::make_index_sequence<kMethods.size()>());
  return defs->data();
}

std::span<PyMethodDef> module_function_defs() {
  static std::vector<PyMethodDef>* defs =
      definitions_of<kFunctions>(std::make_index_sequence<kFunctions.size()>());
  return std::span<PyMethodDef>(defs->data(), kFunctions.size());
}

}  // namespace kel::python
