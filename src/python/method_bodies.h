// The bodies of the Python callables, one function per callable, grouped by
// family in their own files: state_methods.cpp (state, tools, replanning,
// events), policy_methods.cpp, proposal_methods.cpp, proposal_functions.cpp,
// memory_methods.cpp (facts, contexts, the memory file and skills),
// memory_model_methods.cpp (consolidation, skill learning and repair, grounded generation),
// inference_methods.cpp, stream_inference.cpp, speech_methods.cpp, model_methods.cpp,
// platform_methods.cpp, browser_methods.cpp, agent_runner_slot.cpp, multi_agent_functions.cpp and
// scheduler_functions.cpp.
// Each takes its row's parameters (callable_table.cpp) as typed C++
// parameters, in the row's order and of the types its kinds give
// (callable_rows.h), and returns a new reference, or throws PythonErrorSet /
// a fault (see errors.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/callable_spec.h"
#include "python/python_ref.h"

namespace kel::python {

// KelRuntime methods.
PyObject* register_agent_basics_method(KelRuntimeState& runtime);
// The `runtime` reference in these methods comes from the object's KelRuntimeBorrow and is good
// only while that borrow lives. A body must not store it or hand it to work that outlasts the
// call, since the state is deleted with the object.
PyObject* state_set_method(KelRuntimeState& runtime, std::string key, std::string value_json);
PyObject* state_get_method(KelRuntimeState& runtime, std::string key);
PyObject* state_exists_method(KelRuntimeState& runtime, std::string key);
PyObject* state_snapshot_method(KelRuntimeState& runtime);
PyObject* state_keys_method(KelRuntimeState& runtime);
// The result is the number of facts after the insert. `confidence` is accepted but the body leaves
// it unnamed, so 0.1 and 0.9 store the same fact.
PyObject* add_fact_method(KelRuntimeState& runtime, std::string subject, std::string body,
                          std::string kind, std::optional<double> confidence);
PyObject* query_facts_method(KelRuntimeState& runtime, std::string query,
                             std::optional<std::uint32_t> k);
PyObject* fact_count_method(KelRuntimeState& runtime);
// Runs the same path as build_context_fast_method, with ContextMode::Full in place of Fast, so a
// change to the shared helper affects both.
PyObject* build_context_method(KelRuntimeState& runtime, std::string query,
                               std::optional<std::uint32_t> model_context_window);
PyObject* build_context_fast_method(KelRuntimeState& runtime, std::string query,
                                    std::optional<std::uint32_t> model_context_window);
// Takes only the tool's name; the callable is passed separately, as `tool_fn` of
// execute_proposal_method.
PyObject* register_tool_method(KelRuntimeState& runtime, std::string name);
PyObject* register_policy_method(KelRuntimeState& runtime, std::string name, std::string rule,
                                 std::optional<std::string> target, std::optional<std::string> key,
                                 std::optional<std::string> pattern,
                                 std::optional<std::string> value_json);
PyObject* set_replan_config_method(KelRuntimeState& runtime, std::uint32_t max_replans,
                                   std::optional<std::uint32_t> delay_ms);
PyObject* event_count_method(KelRuntimeState& runtime);
PyObject* secret_put_method(KelRuntimeState& runtime, std::string key, std::string value,
                            std::optional<std::string> service);
PyObject* secret_get_method(KelRuntimeState& runtime, std::string key,
                            std::optional<std::string> service);
PyObject* secret_delete_method(KelRuntimeState& runtime, std::string key,
                               std::optional<std::string> service);
PyObject* secret_status_method(KelRuntimeState& runtime, std::string key,
                               std::optional<std::string> service);
PyObject* secret_available_method(KelRuntimeState& runtime);
// Also the body of permission_request.
PyObject* permission_status_method(KelRuntimeState& runtime, std::string domain,
                                   std::optional<std::string> target_bundle_id);
PyObject* permission_explain_method(KelRuntimeState& runtime, std::string domain,
                                    std::optional<std::string> target_bundle_id);
PyObject* permission_domains_method(KelRuntimeState& runtime);
PyObject* accounts_list_method(KelRuntimeState& runtime);
PyObject* accounts_open_method(KelRuntimeState& runtime, std::optional<std::string> account_id);
PyObject* calendar_list_method(KelRuntimeState& runtime);
// The optional around the list keeps "not given" (nullopt) apart from an empty list, which arrives
// as an engaged but empty vector. A body that merges the two loses that difference.
PyObject* calendar_events_method(KelRuntimeState& runtime, std::string start_rfc3339,
                                 std::string end_rfc3339,
                                 std::optional<std::vector<std::string>> calendar_ids);
PyObject* contacts_containers_method(KelRuntimeState& runtime);
PyObject* contacts_find_method(KelRuntimeState& runtime, std::string query, std::uint64_t limit,
                               std::optional<std::vector<std::string>> container_ids);
PyObject* mail_accounts_method(KelRuntimeState& runtime);
PyObject* mail_inbox_method(KelRuntimeState& runtime,
                            std::optional<std::vector<std::string>> account_ids);
PyObject* mail_send_method(KelRuntimeState& runtime, std::string send_request_json);
PyObject* health_status_method(KelRuntimeState& runtime);
PyObject* health_sleep_method(KelRuntimeState& runtime, std::string start_rfc3339,
                              std::string end_rfc3339);
PyObject* health_workouts_method(KelRuntimeState& runtime, std::string start_rfc3339,
                                 std::string end_rfc3339);
// The bounds are plain strings, so the compiler cannot catch a timestamp passed where these `ymd`
// values belong; the two methods above name theirs `rfc3339`.
PyObject* health_activity_method(KelRuntimeState& runtime, std::string start_ymd,
                                 std::string end_ymd);
// Works with browser_run_method on the browser_session slot of the same state, so each KelRuntime
// object has its own session.
PyObject* browser_close_method(KelRuntimeState& runtime);
PyObject* browser_run_method(KelRuntimeState& runtime, std::string script_json,
                             std::optional<std::uint32_t> width,
                             std::optional<std::uint32_t> height, std::optional<bool> headed);
PyObject* verify_proposal_method(KelRuntimeState& runtime, std::string proposal_json);
// Runs on one object are serialised by the state's proposal_lock; separate objects have separate
// locks. `tool_fn` is a PyRef by value, so the body owns a reference to it for the whole call.
PyObject* execute_proposal_method(KelRuntimeState& runtime, std::string proposal_json,
                                  PyRef tool_fn);
PyObject* infer_stream_method(KelRuntimeState& runtime, std::string prompt, PyRef on_event,
                              std::optional<std::string> model,
                              std::optional<std::uint64_t> max_tokens,
                              std::optional<std::string> context,
                              std::optional<std::string> tools_json);
// Five of these parameters are adjacent strings, so swapping two still compiles and stores a wrong
// skill. The returned number is the one the memory engine's ingest gives back.
PyObject* ingest_skill_method(KelRuntimeState& runtime, std::string name, std::string code,
                              std::string platform, std::string persona, std::string url_pattern,
                              std::vector<std::string> task_keywords, std::string description,
                              std::optional<std::string> supersedes);
// Without max_results at most one match is returned. The result is JSON text in either case, so a
// Python caller has to parse it even to see that nothing was found.
PyObject* find_skill_method(KelRuntimeState& runtime, std::string persona, std::string url,
                            std::string task, std::optional<std::uint32_t> max_results);
// ValueError covers both an outcome other than the two accepted words and an unknown skill; only
// the message tells them apart. On success the updated stats come back as JSON text.
PyObject* report_outcome_method(KelRuntimeState& runtime, std::string skill_name,
                                std::string outcome);
// Raises OSError when the write fails. The interpreter lock is kept throughout, so other Python
// threads stand still until the file is written.
PyObject* persist_memory_method(KelRuntimeState& runtime, std::string path);
// Returns the number that the load reports. The file is read and parsed completely before the
// memory is touched, so either failure leaves the stored facts and skills alone.
PyObject* load_memory_method(KelRuntimeState& runtime, std::string path);
// Holds the memory guard for the whole pass and therefore must keep the interpreter lock too. If
// the lock were released, another thread could take it and block on the guard, while this one
// waited to get the lock back.
PyObject* consolidate_method(KelRuntimeState& runtime);
// Works on a fresh scratch engine that knows none of the runtime's skills, with the lock released
// while the model runs. The skills are only returned; storing them takes a separate call such as
// ingest_distilled_skills_method.
PyObject* distill_skills_method(KelRuntimeState& runtime, std::string events_json);
// Takes the guard twice, once to copy the domain's skills to a scratch engine and once to store
// the result; the model runs in between with both locks released, so other threads may use the
// memory meanwhile. An empty result stores nothing and does not mark the domain as evolved.
PyObject* evolve_skills_method(KelRuntimeState& runtime, std::string events_json,
                               std::string domain);
// Returns None in two cases: the memory yields no repair prompt for this name, or the generation
// fails. The repaired code is only returned, so the stored skill stays as it was. The prompt is
// copied out under the guard, which is let go before the model runs.
PyObject* repair_skill_method(KelRuntimeState& runtime, std::string skill_name);
// Chooses the model first, because the room for the memory context depends on that model's window;
// a context_length of 0 counts as unknown, and the context is then built without a limit. The same
// decision is handed to the generation, so the context is never sized for one model and sent to
// another.
PyObject* infer_with_context_method(KelRuntimeState& runtime, std::string prompt,
                                    std::optional<std::string> model,
                                    std::optional<std::uint64_t> max_tokens);
// Prepares its request exactly as infer_with_context_method does and differs only in the last
// step, which goes through infer_tracked_text.
PyObject* infer_with_context_tracked_method(KelRuntimeState& runtime, std::string prompt,
                                            std::optional<std::string> model,
                                            std::optional<std::uint64_t> max_tokens);
PyObject* infer_method(KelRuntimeState& runtime, std::string prompt,
                       std::optional<std::string> model, std::optional<std::uint64_t> max_tokens);
PyObject* infer_tracked_method(KelRuntimeState& runtime, std::string prompt,
                               std::optional<std::string> model,
                               std::optional<std::uint64_t> max_tokens);
PyObject* embed_method(KelRuntimeState& runtime, std::vector<std::string> texts,
                       std::optional<std::string> model);
PyObject* rerank_method(KelRuntimeState& runtime, std::string query,
                        std::vector<std::string> documents, std::optional<std::string> model,
                        std::optional<std::uint64_t> top_n, std::optional<std::string> instruction);
PyObject* classify_method(KelRuntimeState& runtime, std::string text,
                          std::vector<std::string> labels, std::optional<std::string> model);
PyObject* prepare_speech_runtime_method(KelRuntimeState& runtime);
PyObject* transcribe_method(KelRuntimeState& runtime, std::string audio_path,
                            std::optional<std::string> model, std::optional<std::string> language,
                            std::optional<std::string> prompt, std::optional<bool> timestamps);
// Apart from `text` and `speed`, these are all optional strings, so their order is checked by
// nothing but the matching table row. Swapping `voice` and `language`, for example, would still
// compile.
PyObject* synthesize_method(KelRuntimeState& runtime, std::string text,
                            std::optional<std::string> model, std::optional<std::string> voice,
                            std::optional<std::string> language, std::optional<double> speed,
                            std::optional<std::string> output_path,
                            std::optional<std::string> format,
                            std::optional<std::string> reference_audio_path,
                            std::optional<std::string> reference_text,
                            std::optional<std::string> voice_instruction);
// The model registry sits behind the lazily built inference engine, so the first such call on an
// object may also pay for building it.
PyObject* list_models_method(KelRuntimeState& runtime);
PyObject* pull_model_method(KelRuntimeState& runtime, std::string name);
PyObject* remove_model_method(KelRuntimeState& runtime, std::string name);
PyObject* list_models_unified_method(KelRuntimeState& runtime);
PyObject* register_model_method(KelRuntimeState& runtime, std::string schema_json);
PyObject* route_model_method(KelRuntimeState& runtime, std::string prompt);
PyObject* model_stats_method(KelRuntimeState& runtime);
// Malformed JSON raises ValueError before anything is stored. The result may differ from the
// number of skills in the input, as it counts what the ingest returned.
PyObject* ingest_distilled_skills_method(KelRuntimeState& runtime, std::string skills_json);
PyObject* list_skills_method(KelRuntimeState& runtime, std::optional<std::string> domain);
// Returns a list of domain names rather than JSON text, unlike list_skills_method.
PyObject* domains_needing_evolution_method(KelRuntimeState& runtime,
                                           std::optional<double> threshold);

// Module functions.
PyObject* execute_function(std::string proposal_json, std::vector<std::string> tool_names,
                           PyRef tool_fn);
// Module functions get no KelRuntimeState, so the starting state and the tool names that a runtime
// object would supply have to come in as arguments.
PyObject* verify_function(std::string proposal_json, std::optional<std::string> initial_state_json,
                          std::optional<std::vector<std::string>> tool_names,
                          std::optional<std::uint64_t> max_actions);
PyObject* simulate_function(std::string proposal_json,
                            std::optional<std::string> initial_state_json);
PyObject* optimize_function(std::string proposal_json);
PyObject* equivalent_function(std::string p1_json, std::string p2_json);
PyObject* register_agent_runner_function(PyRef agent_fn);
PyObject* run_swarm_function(std::string mode, std::string agents_json, std::string task,
                             std::optional<PyRef> agent_fn,
                             std::optional<std::string> synthesizer_json);
PyObject* run_pipeline_function(std::string stages_json, std::string task,
                                std::optional<PyRef> agent_fn);
// `max_rounds` is a plain integer, so the body always receives a value; `max_iterations` of
// run_task_loop_function may be missing and needs a fallback there.
PyObject* run_supervisor_function(std::string workers_json, std::string supervisor_json,
                                  std::string task, std::uint32_t max_rounds,
                                  std::optional<PyRef> agent_fn);
PyObject* run_map_reduce_function(std::string mapper_json, std::string reducer_json,
                                  std::string task, std::string items_json,
                                  std::optional<PyRef> agent_fn);
PyObject* run_vote_function(std::string agents_json, std::string task,
                            std::optional<PyRef> agent_fn,
                            std::optional<std::string> synthesizer_json);
PyObject* create_task_function(std::string name, std::string prompt,
                               std::optional<std::string> trigger,
                               std::optional<std::string> schedule,
                               std::optional<std::string> system_prompt);
PyObject* run_task_function(std::string task_json, std::optional<PyRef> agent_fn);
PyObject* run_task_loop_function(std::string task_json, std::optional<PyRef> agent_fn,
                                 std::optional<std::uint32_t> max_iterations);
PyObject* ensure_dream_task_function();
PyObject* rank_proposals_function(std::string candidates_json,
                                  std::optional<std::vector<std::string>> tools,
                                  std::optional<double> cost_weight);

}  // namespace kel::python
