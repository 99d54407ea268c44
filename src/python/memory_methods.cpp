// Memory and skill methods of KelRuntime: facts, prompt contexts, the memory
// file, skills and their outcomes.
//
// Every method keeps the interpreter lock and holds the memory engine's guard
// for its whole use of the engine (the interpreter lock first, then the
// guard, never the other way round). `load_memory` reads and parses its file
// before it takes the guard, so a missing or unreadable file leaves the
// memory as it was. The engine never has a model handle here: contexts are
// built without an embedding flush.
#include "core/json/writer.h"
#include "core/quoted_input.h"
#include "memgine/memgine.h"
#include "memgine/memory_file.h"
#include "python/errors.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// Shared by the full and the fast method, which differ only in `mode`. The guard stays held until
// the text has been converted, and a missing window is passed on as missing.
PyObject* context_result(KelRuntimeState& runtime, const std::string& query,
                         std::optional<std::uint32_t> window, memgine::ContextMode mode) {
  auto memory = runtime.memgine.lock();
  return text_result(memory->build_context(query, window, mode));
}

}  // namespace

PyObject* add_fact_method(KelRuntimeState& runtime, std::string subject, std::string body,
                          std::string kind, std::optional<double> /*confidence, unused*/) {
  // Only the exact word "constraint" sets the flag. Any other kind, "Constraint" included, is
  // stored as an ordinary fact without an error.
  bool constraint = kind == "constraint";
  auto memory = runtime.memgine.lock();
  // The id comes from the count before the insert: with three facts present the new one is "py-3".
  // Reading the count and inserting share one hold of the guard, so no other thread can add a fact
  // between them and get the same number.
  std::string id = "py-" + std::to_string(memory->fact_count());
  memory->ingest_fact(id, std::move(subject), std::move(body), "user", "peer", core::now_utc(),
                      "global", std::nullopt, {}, constraint);
  return unsigned_result(memory->fact_count());
}

PyObject* query_facts_method(KelRuntimeState& runtime, std::string query,
                             std::optional<std::uint32_t> k) {
  auto memory = runtime.memgine.lock();
  // The 5 replaces only a missing k; an explicit 0 reaches the query as 0.
  return text_result(memgine::query_facts_json(*memory, query, k.value_or(5)));
}

PyObject* fact_count_method(KelRuntimeState& runtime) {
  auto memory = runtime.memgine.lock();
  return unsigned_result(memory->fact_count());
}

PyObject* build_context_method(KelRuntimeState& runtime, std::string query,
                               std::optional<std::uint32_t> model_context_window) {
  return context_result(runtime, query, model_context_window, memgine::ContextMode::Full);
}

PyObject* build_context_fast_method(KelRuntimeState& runtime, std::string query,
                                    std::optional<std::uint32_t> model_context_window) {
  return context_result(runtime, query, model_context_window, memgine::ContextMode::Fast);
}

PyObject* persist_memory_method(KelRuntimeState& runtime, std::string path) {
  // Held while the file is written, so the memory cannot change halfway through, and other memory
  // calls on this object wait for the disk.
  auto memory = runtime.memgine.lock();
  Status written = memgine::write_memory_file(*memory, path);
  if (!written) raise_error(PyExc_OSError, written.error());
  return none_result();
}

PyObject* load_memory_method(KelRuntimeState& runtime, std::string path) {
  auto text = memgine::read_memory_file(path);
  if (!text) raise_error(PyExc_OSError, text.error());
  auto views = memgine::parse_memory_entry_views(*text);
  // Unreadable and malformed files are told apart by exception type: OSError above for reading,
  // ValueError here for parsing, with the path in the message.
  if (!views) raise_error(PyExc_ValueError, memgine::memory_file_error(path, views.error()));
  auto memory = runtime.memgine.lock();
  return unsigned_result(memgine::load_memory_entry_views(*memory, views->entries));
}

PyObject* ingest_skill_method(KelRuntimeState& runtime, std::string name, std::string code,
                              std::string platform, std::string persona, std::string url_pattern,
                              std::vector<std::string> task_keywords, std::string description,
                              std::optional<std::string> supersedes) {
  // Put together before the guard is taken, so the hold covers only the insert itself.
  formats::SkillTrigger trigger{std::move(persona), std::move(url_pattern),
                                std::move(task_keywords)};
  auto memory = runtime.memgine.lock();
  return unsigned_result(memory->ingest_skill(std::move(name), std::move(code), std::move(platform),
                                              std::move(trigger), std::move(description),
                                              std::move(supersedes)));
}

PyObject* find_skill_method(KelRuntimeState& runtime, std::string persona, std::string url,
                            std::string task, std::optional<std::uint32_t> max_results) {
  const std::uint64_t most = max_results.value_or(1);
  auto memory = runtime.memgine.lock();
  auto matches = memory->find_skill(persona, url, task, most);
  // Caps the list whatever number the engine returned: three matches with max_results 2 leave the
  // first two. With max_results 0 the list ends up empty and the answer is "null".
  if (matches.size() > most) matches.resize(most);
  // No match gives the JSON text "null" rather than an empty array; one match still gives an
  // array, of one element.
  if (matches.empty()) return text_result("null");
  json::Writer w;
  w.begin_array();
  for (const memgine::SkillMatch& match : matches) memgine::write_skill_match(w, match);
  w.end_array();
  return text_result(w.text());
}

PyObject* report_outcome_method(KelRuntimeState& runtime, std::string skill_name,
                                std::string outcome) {
  // Checked before the guard is taken and case-sensitive, so "Success" is refused and no counters
  // are touched. After this check, anything that is not "fail" must be "success", which is why one
  // bool is enough below.
  if (outcome != "success" && outcome != "fail")
    raise_error(PyExc_ValueError, "outcome must be 'success' or 'fail'");
  auto memory = runtime.memgine.lock();
  auto stats = memory->report_outcome(skill_name, outcome == "fail");
  // No stats means the engine knows no skill of that name. The throw releases the guard on its way
  // out.
  if (!stats)
    raise_error(PyExc_ValueError, "skill '" + core::quoted_input(skill_name) + "' not found");
  return text_result(formats::write_skill_stats_json(*stats));
}

PyObject* ingest_distilled_skills_method(KelRuntimeState& runtime, std::string skills_json) {
  // Parsed in full before the guard is taken, so malformed JSON raises ValueError and stores
  // nothing.
  auto skills = formats::parse_distilled_skills_json(skills_json);
  if (!skills) raise_error(PyExc_ValueError, skills.error().display());
  auto memory = runtime.memgine.lock();
  // Counts what the engine returned from the ingest, not the entries parsed from the input.
  return unsigned_result(memory->ingest_distilled_skills(*skills).size());
}

// A missing domain goes to the engine as nullopt. Unlike find_skill_method, an empty result is
// written as an empty array, not "null".
PyObject* list_skills_method(KelRuntimeState& runtime, std::optional<std::string> domain) {
  auto memory = runtime.memgine.lock();
  json::Writer w;
  w.begin_array();
  for (const formats::SkillMeta& skill : memory->list_skills(domain))
    w.value(formats::skill_meta_to_value(skill));
  w.end_array();
  return text_result(w.text());
}

PyObject* domains_needing_evolution_method(KelRuntimeState& runtime,
                                           std::optional<double> threshold) {
  auto memory = runtime.memgine.lock();
  // The default of 0.6 applies only when no threshold is given; a given value is passed on
  // unchanged, without a range check here.
  return text_list_result(memory->domains_needing_evolution(threshold.value_or(0.6)));
}

}  // namespace kel::python
