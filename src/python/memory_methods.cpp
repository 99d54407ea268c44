// Memory and skill methods of KelRuntime: facts, prompt contexts, the memory
// file, skills and their outcomes.
//
// Every method keeps the interpreter lock and holds the memory engine's mutex
// for its whole use of the engine (the interpreter lock first, then the
// mutex, never the other way round). `load_memory` reads and parses its file
// before it takes the mutex, so a missing or unreadable file leaves the
// memory as it was. The engine never has a model handle here: contexts are
// built without an embedding flush.
#include <mutex>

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

using Lock = std::lock_guard<std::mutex>;

PyObject* context_result(Call& call, memgine::ContextMode mode) {
  Lock hold(call.runtime->memgine_mutex);
  return text_result(
      call.runtime->memgine.build_context(call.args.text(0), call.args.optional_integer(1), mode));
}

}  // namespace

PyObject* add_fact_method(Call& call) {
  bool constraint = call.args.text(2) == "constraint";
  Lock hold(call.runtime->memgine_mutex);
  memgine::Memgine& m = call.runtime->memgine;
  std::string id = "py-" + std::to_string(m.fact_count());
  m.ingest_fact(id, std::move(call.args.text(0)), std::move(call.args.text(1)), "user", "peer",
                core::now_utc(), "global", std::nullopt, {}, constraint);
  return unsigned_result(m.fact_count());
}

PyObject* query_facts_method(Call& call) {
  Lock hold(call.runtime->memgine_mutex);
  return text_result(memgine::query_facts_json(call.runtime->memgine, call.args.text(0),
                                               call.args.optional_integer(1).value_or(5)));
}

PyObject* fact_count_method(Call& call) {
  Lock hold(call.runtime->memgine_mutex);
  return unsigned_result(call.runtime->memgine.fact_count());
}

PyObject* build_context_method(Call& call) {
  return context_result(call, memgine::ContextMode::Full);
}

PyObject* build_context_fast_method(Call& call) {
  return context_result(call, memgine::ContextMode::Fast);
}

PyObject* persist_memory_method(Call& call) {
  Lock hold(call.runtime->memgine_mutex);
  Status written = memgine::write_memory_file(call.runtime->memgine, call.args.text(0));
  if (!written) raise_error(PyExc_OSError, written.error());
  return none_result();
}

PyObject* load_memory_method(Call& call) {
  auto text = memgine::read_memory_file(call.args.text(0));
  if (!text) raise_error(PyExc_OSError, text.error());
  auto views = memgine::parse_memory_entry_views(*text);
  if (!views) raise_error(PyExc_ValueError, views.error());
  Lock hold(call.runtime->memgine_mutex);
  return unsigned_result(memgine::load_memory_entry_views(call.runtime->memgine, views->entries));
}

PyObject* ingest_skill_method(Call& call) {
  formats::SkillTrigger trigger{std::move(call.args.text(3)), std::move(call.args.text(4)),
                                std::move(call.args.text_list(5))};
  Lock hold(call.runtime->memgine_mutex);
  return unsigned_result(call.runtime->memgine.ingest_skill(
      std::move(call.args.text(0)), std::move(call.args.text(1)), std::move(call.args.text(2)),
      std::move(trigger), std::move(call.args.text(6)), call.args.optional_text(7)));
}

PyObject* find_skill_method(Call& call) {
  std::uint64_t max_results = call.args.optional_integer(3).value_or(1);
  Lock hold(call.runtime->memgine_mutex);
  auto matches = call.runtime->memgine.find_skill(call.args.text(0), call.args.text(1),
                                                  call.args.text(2), max_results);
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
  Lock hold(call.runtime->memgine_mutex);
  auto stats = call.runtime->memgine.report_outcome(call.args.text(0), outcome == "fail");
  if (!stats)
    raise_error(PyExc_ValueError,
                "skill '" + core::quoted_input(call.args.text(0)) + "' not found");
  return text_result(formats::write_skill_stats_json(*stats));
}

PyObject* ingest_distilled_skills_method(Call& call) {
  auto skills = formats::parse_distilled_skills_json(call.args.text(0));
  if (!skills) raise_error(PyExc_ValueError, skills.error().display());
  Lock hold(call.runtime->memgine_mutex);
  return unsigned_result(call.runtime->memgine.ingest_distilled_skills(*skills).size());
}

PyObject* list_skills_method(Call& call) {
  std::optional<std::string> domain = call.args.optional_text(0);
  Lock hold(call.runtime->memgine_mutex);
  json::Writer w;
  w.begin_array();
  for (const formats::SkillMeta& skill : call.runtime->memgine.list_skills(domain))
    w.value(formats::skill_meta_to_value(skill));
  w.end_array();
  return text_result(w.text());
}

PyObject* domains_needing_evolution_method(Call& call) {
  double threshold = call.args.optional_real(0).value_or(0.6);
  Lock hold(call.runtime->memgine_mutex);
  return text_list_result(call.runtime->memgine.domains_needing_evolution(threshold));
}

}  // namespace kel::python
