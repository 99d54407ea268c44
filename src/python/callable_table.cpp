// Every callable of the module, described once. Later method families add
// their rows here, keeping the class's and the module's published order.
#include "python/callable_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/argument_binding.h"
#include "python/callable_rows.h"
#include "python/entry_wrapper.h"
#include "python/method_bodies.h"

namespace kel::python {

namespace {

using namespace rows;

// These texts are only the prose part of a docstring. documentation_of puts the signature in
// front, so a parameter list written here would be a second copy that can drift from the row. A
// row that passes "" instead still gets its signature. The constants point to string literals,
// which last for the whole process, so a CallableSpec can keep the bare pointer.
constexpr const char* kEnsureDreamTaskDoc =
    "Ensure a dream (memory consolidation) task exists in ~/.kel/tasks/.\n"
    "Returns true if a new task was created, false if one already existed.";
constexpr const char* kRegisterPolicyDoc =
    "Register a policy that the runtime itself enforces on every action.\n"
    "rule types: \"deny_tool\", \"deny_tool_param\", \"require_state\"";
// The "(default)" in this text is not an argument default: the row declares max_replans as a
// required u32, so a caller has to pass it, while delay_ms may be left out and then reaches the
// body as an empty optional.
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
// The callback has no default, yet it may be None: the row uses callable_or_none, which is a
// required parameter whose kind admits None. So execute_proposal(p) lacks an argument, while
// execute_proposal(p, None) binds. The generated signature shows tool_fn without "=None" for the
// same reason.
constexpr const char* kExecuteProposalDoc =
    "Execute a proposal using this runtime's state, policies, and tools.\n"
    "The Python callback receives `{\"tool\":\"name\",\"params\":{...}}` as a JSON string\n"
    "and must return a JSON string.";
// The callables listed here are the rows of kFunctions that declare agent_fn as optional_callable;
// a new row of that sort belongs in this list too. The registering function itself takes the kind
// callable, not callable_or_none, so None is not among the values its row admits.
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
// A repeated call is harmless because the body looks up the current session first and returns None
// when there is none. Only the path with a session goes through run_blocking, and that path is why
// the row must say released.
constexpr const char* kBrowserCloseDoc =
    "Shut down the browser session attached to this runtime. Idempotent.\n"
    "Call it for a clean teardown rather than relying on the runtime's release, which ends the "
    "browser without an orderly close.";
// The width, height and headed arguments arrive as empty optionals when they are omitted or None,
// and the body hands them on in BrowseRunOptions as they came. Their defaults are therefore
// decided by the script runner, not by the row.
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
// The paragraph about the interpreter lock describes the row's held declaration. The two have to
// change together: callers plan their threads by this text, and a body declared held faults as
// soon as it reaches run_blocking.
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
    method<register_agent_basics_method>("register_agent_basics", released, ""),
    method<state_set_method>("state_set", held, "", text("key"), text("value_json")),
    method<state_get_method>("state_get", held, "", text("key")),
    method<state_exists_method>("state_exists", held, "", text("key")),
    method<state_snapshot_method>("state_snapshot", held, ""),
    method<state_keys_method>("state_keys", held, ""),
    method<add_fact_method>("add_fact", held, "", text("subject"), text("body"), text("kind"),
                            optional_real("_confidence")),
    method<query_facts_method>("query_facts", held, "", text("query"), optional_u32("k")),
    method<fact_count_method>("fact_count", held, ""),
    method<build_context_method>("build_context", held, kBuildContextDoc, text("query"),
                                 optional_u32("model_context_window")),
    method<build_context_fast_method>("build_context_fast", held, kBuildContextFastDoc,
                                      text("query"), optional_u32("model_context_window")),
    method<register_tool_method>("register_tool", released, "", text("name")),
    method<register_policy_method>("register_policy", released, kRegisterPolicyDoc, text("name"),
                                   text("rule"), optional_text("target"), optional_text("key"),
                                   optional_text("pattern"), optional_text("value_json")),
    method<set_replan_config_method>("set_replan_config", released, kSetReplanConfigDoc,
                                     u32("max_replans"), optional_u32("delay_ms")),
    method<event_count_method>("event_count", released, kEventCountDoc),
    method<secret_put_method>("secret_put", held, kSecretPutDoc, text("key"), text("value"),
                              optional_text("service")),
    method<secret_get_method>("secret_get", held, kSecretGetDoc, text("key"),
                              optional_text("service")),
    method<secret_delete_method>("secret_delete", held, kSecretDeleteDoc, text("key"),
                                 optional_text("service")),
    method<secret_status_method>("secret_status", held, kSecretStatusDoc, text("key"),
                                 optional_text("service")),
    method<secret_available_method>("secret_available", held, kSecretAvailableDoc),
    method<permission_status_method>("permission_status", held, "", text("domain"),
                                     optional_text("target_bundle_id")),
    method<permission_status_method>("permission_request", held, "", text("domain"),
                                     optional_text("target_bundle_id")),
    method<permission_explain_method>("permission_explain", held, "", text("domain"),
                                      optional_text("target_bundle_id")),
    method<permission_domains_method>("permission_domains", held, ""),
    method<accounts_list_method>("accounts_list", held, ""),
    method<accounts_open_method>("accounts_open", held, "", optional_text("account_id")),
    method<calendar_list_method>("calendar_list", held, ""),
    method<calendar_events_method>("calendar_events", held, "", text("start_rfc3339"),
                                   text("end_rfc3339"), optional_text_list("calendar_ids")),
    method<contacts_containers_method>("contacts_containers", held, ""),
    method<contacts_find_method>("contacts_find", held, "", text("query"),
                                 u64_defaulting_to("limit", 50),
                                 optional_text_list("container_ids")),
    method<mail_accounts_method>("mail_accounts", held, ""),
    method<mail_inbox_method>("mail_inbox", held, "", optional_text_list("account_ids")),
    method<mail_send_method>("mail_send", held, "", text("send_request_json")),
    method<health_status_method>("health_status", held, ""),
    method<health_sleep_method>("health_sleep", held, "", text("start_rfc3339"),
                                text("end_rfc3339")),
    method<health_workouts_method>("health_workouts", held, "", text("start_rfc3339"),
                                   text("end_rfc3339")),
    method<health_activity_method>("health_activity", held, "", text("start_ymd"), text("end_ymd")),
    method<browser_close_method>("browser_close", released, kBrowserCloseDoc),
    method<browser_run_method>("browser_run", released, kBrowserRunDoc, text("script_json"),
                               optional_u32("width"), optional_u32("height"),
                               optional_flag("headed")),
    method<verify_proposal_method>("verify_proposal", released, kVerifyProposalDoc,
                                   text("proposal_json")),
    method<execute_proposal_method>("execute_proposal", released, kExecuteProposalDoc,
                                    text("proposal_json"), callable_or_none("tool_fn")),
    method<infer_stream_method>("infer_stream", released, kInferStreamDoc, text("prompt"),
                                callable("on_event"), optional_text("model"),
                                optional_u64("max_tokens"), optional_text("context"),
                                optional_text("tools_json")),
    method<ingest_skill_method>("ingest_skill", held, "", text("name"), text("code"),
                                text("platform"), text("persona"), text("url_pattern"),
                                text_list("task_keywords"), text("description"),
                                optional_text("supersedes")),
    method<find_skill_method>("find_skill", held, "", text("persona"), text("url"), text("task"),
                              optional_u32("max_results")),
    method<report_outcome_method>("report_outcome", held, "", text("skill_name"), text("outcome")),
    method<persist_memory_method>("persist_memory", held, "", path("path")),
    method<load_memory_method>("load_memory", held, "", path("path")),
    method<consolidate_method>("consolidate", held, kConsolidateDoc),
    method<infer_method>("infer", released, kInferDoc, text("prompt"), optional_text("model"),
                         optional_u64("max_tokens")),
    method<infer_tracked_method>("infer_tracked", released, kInferTrackedDoc, text("prompt"),
                                 optional_text("model"), optional_u64("max_tokens")),
    method<infer_with_context_method>("infer_with_context", released, kInferWithContextDoc,
                                      text("prompt"), optional_text("model"),
                                      optional_u64("max_tokens")),
    method<infer_with_context_tracked_method>("infer_with_context_tracked", released,
                                              kInferWithContextTrackedDoc, text("prompt"),
                                              optional_text("model"), optional_u64("max_tokens")),
    method<embed_method>("embed", released, kEmbedDoc, text_list("texts"), optional_text("model")),
    method<rerank_method>("rerank", released, kRerankDoc, text("query"), text_list("documents"),
                          optional_text("model"), optional_u64("top_n"),
                          optional_text("instruction")),
    method<classify_method>("classify", released, kClassifyDoc, text("text"), text_list("labels"),
                            optional_text("model")),
    method<prepare_speech_runtime_method>("prepare_speech_runtime", released,
                                          kPrepareSpeechRuntimeDoc),
    method<transcribe_method>("transcribe", released, kTranscribeDoc, path("audio_path"),
                              optional_text("model"), optional_text("language"),
                              optional_text("prompt"), optional_flag("timestamps")),
    method<synthesize_method>("synthesize", released, kSynthesizeDoc, text("text"),
                              optional_text("model"), optional_text("voice"),
                              optional_text("language"), optional_real("speed"),
                              optional_path("output_path"), optional_text("format"),
                              optional_path("reference_audio_path"),
                              optional_text("reference_text"), optional_text("voice_instruction")),
    method<list_models_method>("list_models", held, kListModelsDoc),
    method<pull_model_method>("pull_model", released, kPullModelDoc, text("name")),
    method<remove_model_method>("remove_model", held, kRemoveModelDoc, text("name")),
    method<list_models_unified_method>("list_models_unified", held, kListModelsUnifiedDoc),
    method<register_model_method>("register_model", released, kRegisterModelDoc,
                                  text("schema_json")),
    method<route_model_method>("route_model", released, kRouteModelDoc, text("prompt")),
    method<model_stats_method>("model_stats", released, kModelStatsDoc),
    method<distill_skills_method>("distill_skills", released, kDistillSkillsDoc,
                                  text("events_json")),
    method<ingest_distilled_skills_method>("ingest_distilled_skills", held,
                                           kIngestDistilledSkillsDoc, text("skills_json")),
    method<list_skills_method>("list_skills", held, kListSkillsDoc, optional_text("domain")),
    method<domains_needing_evolution_method>(
        "domains_needing_evolution", held, kDomainsNeedingEvolutionDoc, optional_real("threshold")),
    method<repair_skill_method>("repair_skill", released, kRepairSkillDoc, text("skill_name")),
    method<evolve_skills_method>("evolve_skills", released, kEvolveSkillsDoc, text("events_json"),
                                 text("domain")),
};

// These rows have is_method false, so their entry calls the body without a runtime and their
// signature has no $self. Two kinds of callback appear: agent_fn is optional_callable, an empty
// optional when omitted or None, while the tool_fn of execute must be given and arrives as a PyRef
// even for None. Parameter order is part of the published interface, as Python callers may pass by
// position: in run_vote agent_fn stands before synthesizer_json, and swapping them would make
// existing positional calls bind the wrong values.
constexpr std::array kFunctions = {
    function<execute_function>("execute", released, "", text("proposal_json"),
                               text_list("tool_names"), callable_or_none("tool_fn")),
    function<verify_function>("verify", held, "", text("proposal_json"),
                              optional_text("initial_state_json"), optional_text_list("tool_names"),
                              optional_u64("max_actions")),
    function<simulate_function>("simulate", held, "", text("proposal_json"),
                                optional_text("initial_state_json")),
    function<optimize_function>("optimize", held, "", text("proposal_json")),
    function<equivalent_function>("equivalent", held, "", text("p1_json"), text("p2_json")),
    function<register_agent_runner_function>("register_agent_runner", held, kRegisterAgentRunnerDoc,
                                             callable("agent_fn")),
    function<run_swarm_function>("run_swarm", released, "", text("mode"), text("agents_json"),
                                 text("task"), optional_callable("agent_fn"),
                                 optional_text("synthesizer_json")),
    function<run_pipeline_function>("run_pipeline", released, "", text("stages_json"), text("task"),
                                    optional_callable("agent_fn")),
    function<run_supervisor_function>("run_supervisor", released, "", text("workers_json"),
                                      text("supervisor_json"), text("task"), u32("max_rounds"),
                                      optional_callable("agent_fn")),
    function<run_map_reduce_function>("run_map_reduce", released, "", text("mapper_json"),
                                      text("reducer_json"), text("task"), text("items_json"),
                                      optional_callable("agent_fn")),
    function<run_vote_function>("run_vote", released, "", text("agents_json"), text("task"),
                                optional_callable("agent_fn"), optional_text("synthesizer_json")),
    function<create_task_function>("create_task", held, "", text("name"), text("prompt"),
                                   optional_text("trigger"), optional_text("schedule"),
                                   optional_text("system_prompt")),
    function<run_task_function>("run_task", released, "", text("task_json"),
                                optional_callable("agent_fn")),
    function<run_task_loop_function>("run_task_loop", released, "", text("task_json"),
                                     optional_callable("agent_fn"), optional_u32("max_iterations")),
    function<ensure_dream_task_function>("ensure_dream_task", held, kEnsureDreamTaskDoc),
    function<rank_proposals_function>("rank_proposals", held, kRankProposalsDoc,
                                      text("candidates_json"), optional_text_list("tools"),
                                      optional_real("cost_weight")),
};

// CPython calls a method through a bare C function and passes it no pointer to a row, so the row
// has to be part of the function itself: a table and an index together give one instantiation. The
// tables can serve as reference template arguments because they have static storage duration. For
// a method, self is the instance; kwargs is null when the call has no keywords.
template <const auto& Specs, std::size_t I>
PyObject* entry_with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_callable(Specs[I], self, args, kwargs);
}

// CPython calls a METH_NOARGS function with a null second argument, hence the unnamed parameter.
// It has already raised TypeError for a call that brings arguments, so nothing is left to bind and
// run_callable gets null for both args and kwargs.
template <const auto& Specs, std::size_t I>
PyObject* entry_without_arguments(PyObject* self, PyObject*) {
  return run_callable(Specs[I], self, nullptr, nullptr);
}

// A PyMethodDef stores its function as a PyCFunction, which takes two parameters, but an entry
// with keywords takes three. CPython converts the pointer back to the type that the flags name
// before it calls it. The call is therefore defined only while the flags beside the pointer match
// the entry's real signature.
template <class F>
PyCFunction as_c_function(F* entry) {
  // The detour through void (*)() changes nothing at run time. It keeps compilers from warning
  // about a cast between incompatible function types, since GCC's -Wcast-function-type accepts
  // that type as a match for any other.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

template <const auto& Specs, std::size_t I>
PyMethodDef definition_of() {
  const CallableSpec& spec = Specs[I];
  // Docstrings live as long as the definitions: for the process.
  auto* doc = new std::string(documentation_of(spec));
  // Flag and entry are chosen together and must stay paired. With no parameters, as for
  // state_keys, the definition is METH_NOARGS with the two-parameter entry; with one or more, as
  // for state_get, the other return applies.
  if (spec.takes_no_arguments())
    return PyMethodDef{spec.name, as_c_function(&entry_without_arguments<Specs, I>), METH_NOARGS,
                       doc->c_str()};
  // A single parameter is enough to come here, so even state_get can be called as
  // state_get(key="a"). With these flags CPython checks neither the number nor the names of the
  // arguments; that is left to the binding derived from the row.
  return PyMethodDef{spec.name, as_c_function(&entry_with_arguments<Specs, I>),
                     METH_VARARGS | METH_KEYWORDS, doc->c_str()};
}

// Builds the whole table for the indexes 0 to N-1 of Specs. The vector is on the heap and is not
// freed, because the function objects and method descriptors that Python creates keep pointers
// into it rather than copies.
template <const auto& Specs, std::size_t... I>
std::vector<PyMethodDef>* definitions_of(std::index_sequence<I...>) {
  // The pack expands in index order, so definition i describes row i and the published order is
  // the order of the rows.
  auto* defs = new std::vector<PyMethodDef>{definition_of<Specs, I>()...};
  // CPython finds the end of a method table by an entry whose name is null. Appending may move the
  // elements to new storage, so this has to happen before an address inside the table is handed
  // out.
  defs->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace

// Writes the form in which CPython looks for a signature: the text must start with the callable's
// own name and an opening parenthesis. For contacts_find the result begins "contacts_find($self,
// query, limit=50, container_ids=None)", and inspect.signature reads the names and defaults from
// there. If the name differed, Python would show the entire text as the docstring and find no
// signature.
std::string documentation_of(const CallableSpec& spec) {
  // The $ marks the parameter that is already bound, which inspect.signature leaves out when it is
  // asked about a method of an instance.
  std::string signature = std::string(spec.name) + "(" + (spec.is_method ? "$self" : "");
  for (std::size_t i = 0; i < spec.param_count; ++i) {
    // After $self even the first parameter needs a separator, while in a function it follows the
    // parenthesis directly: "state_get($self, key)" but "optimize(proposal_json)". Without
    // parameters the loop does not run, which gives "state_keys($self)" and "ensure_dream_task()".
    if (i > 0 || spec.is_method) signature += ", ";
    signature += spec.params[i].name;
    if (spec.params[i].defaults_to_none) signature += "=None";
    // At most one default is written per parameter, because the row helpers set either
    // defaults_to_none or an integer: u64_defaulting_to passes false for the former, and the
    // others leave the integer empty.
    if (spec.params[i].default_integer)
      signature.append("=").append(std::to_string(*spec.params[i].default_integer));
  }
  // The closing parenthesis, the "--" line and the blank line together form the marker that ends
  // the signature; what follows is what Python shows as __doc__. The marker must be exact, and it
  // is written even when the row's docstring is empty, so such a callable still has a signature.
  return signature + ")\n--\n\n" + spec.doc;
}

// Gives the table for the class as a bare pointer without a length, so whoever walks it depends on
// the null entry at its end.
PyMethodDef* kel_runtime_method_defs() {
  // A function-local static is initialised once, by the first call, even if several threads arrive
  // together. Later calls get the same table, so the pointers that Python keeps into it remain
  // valid.
  static std::vector<PyMethodDef>* defs =
      definitions_of<kMethods>(std::make_index_sequence<kMethods.size()>());
  return defs->data();
}

// Gives the module's functions as a counted range, for a caller that goes through them one by one.
// The definitions are mutable because the CPython interface takes a non-const PyMethodDef pointer.
std::span<PyMethodDef> module_function_defs() {
  static std::vector<PyMethodDef>* defs =
      definitions_of<kFunctions>(std::make_index_sequence<kFunctions.size()>());
  // The length comes from kFunctions and not from the vector, which is one longer: the null entry
  // lies just past the span, so a loop over the span does not meet a definition without a name.
  return std::span<PyMethodDef>(defs->data(), kFunctions.size());
}

}  // namespace kel::python
