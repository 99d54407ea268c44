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

PyObject* context_result(Call& call, memgine::ContextMode mode) {
  auto memory = call.runtime->memgine.lock();
  return text_result(memory->build_context(call.args.text(0), call.args.optional_integer(1), mode));
}

}  // namespace

PyObject* add_fact_method(Call& call) {
  bool constraint = call.args.text(2) == "constraint";
  auto memory = call.runtime->memgine.lock();
  std::string id = "py-" + std::to_string(memory->fact_count());
  memory->ingest_fact(id, std::move(call.args.text(0)), std::move(call.args.text(1)), "user",
                      "peer", core::now_utc(), "global", std::nullopt, {}, constraint);
  return unsigned_result(memory->fact_count());
}

PyObject* query_facts_method(Call& call) {
  auto memory = call.runtime->memgine.lock();
  return text_result(memgine::query_facts_json(*memory, call.args.text(0),
                                               call.args.optional_integer(1).value_or(5)));
}

PyObject* fact_count_method(Call& call) {
  auto memory = call.runtime->memgine.lock();
  return unsigned_result(memory->fact_count());
}

PyObject* build_context_method(Call& call) {
  return context_result(call, memgine::ContextMode::Full);
}

PyObject* build_context_fast_method(Call& call) {
  return context_result(call, memgine::ContextMode::Fast);
}

PyObject* persist_memory_method(Call& call) {
  auto memory = call.runtime->memgine.lock();
  Status written = memgine::write_memory_file(*memory, call.args.text(0));
  if (!written) raise_error(PyExc_OSError, written.error());
  return none_result();
}

PyObject* load_memory_method(Call& call) {
  auto text = memgine::read_memory_file(call.args.text(0));
  if (!text) raise_error(PyExc_OSError, text.error());
  auto views = memgine::parse_memory_entry_views(*text);
  if (!views) raise_error(PyExc_ValueError, views.error());
  auto memory = call.runtime->memgine.lock();
  return unsigned_result(memgine::load_memory_entry_views(*memory, views->entries));
}

PyObject* ingest_skill_method(Call& call) {
  formats::SkillTrigger trigger{std::move(call.args.text(3)), std::move(call.args.text(4)),
                                std::move(call.args.text_list(5))};
  auto memory = call.runtime->memgine.lock();
  return unsigned_result(memory->ingest_skill(
      std::move(call.args.text(0)), std::move(call.args.text(1)), std::move(call.args.text(2)),
      std::move(trigger), std::move(call.args.text(6)), call.args.optional_text(7)));
}

PyObject* find_skill_method(Call& call) {
  std::uint64_t max_results = call.args.optional_integer(3).value_or(1);
  auto memory = call.runtime->memgine.lock();
  auto matches =
      memory->find_skill(call.args.text(0), call.args.text(1), call.args.text(2), max_results);
  if (matches.size() > max_results) matches.resize(max_results);
  if (matches.empty()) return text_result("null");
  json::Writer w;
  w.begin_array();
  for (const memgine::SkillMatch& match : matches) memgine::write_skill_match(w, match);
  w.end_array();
  return text_result(w.text());
}

PyObject* report_outcome_method(Call& call) {
  const std::string& outcome = call.args.text(1);
  if (outcome != "success" && outcome != "fail")
    raise_error(PyExc_ValueError, "outcome must be 'success' or 'fail'");
  auto memory = call.runtime->memgine.lock();
  auto stats = memory->report_outcome(call.args.text(0), outcome == "fail");
  if (!stats)
    raise_error(PyExc_ValueError,
                "skill '" + core::quoted_input(call.args.text(0)) + "' not found");
  return text_result(formats::write_skill_stats_json(*stats));
}

PyObject* ingest_distilled_skills_method(Call& call) {
  auto skills = formats::parse_distilled_skills_json(call.args.text(0));
  if (!skills) raise_error(PyExc_ValueError, skills.error().display());
  auto memory = call.runtime->memgine.lock();
  return unsigned_result(memory->ingest_distilled_skills(*skills).size());
}

PyObject* list_skills_method(Call& call) {
  std::optional<std::string> domain = call.args.optional_text(0);
  auto memory = call.runtime->memgine.lock();
  json::Writer w;
  w.begin_array();
  for (const formats::SkillMeta& skill : memory->list_skills(domain))
    w.value(formats::skill_meta_to_value(skill));
  w.end_array();
  return text_result(w.text());
}

PyObject* domains_needing_evolution_method(Call& call) {
  double threshold = call.args.optional_real(0).value_or(0.6);
  auto memory = call.runtime->memgine.lock();
  return text_list_result(memory->domains_needing_evolution(threshold));
}

}  // namespace kel::python
