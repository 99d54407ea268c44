// Skill learning: execution traces become skills through a language model.
//
// Distillation shows the model a trace's successful actions and, in a second
// call, its failed ones (rejected, failed, policy violations) and returns
// what it proposes; it stores nothing. Evolution shows the model a domain's
// current skills and the trace's failures, stores the skills it proposes and
// resets the domain's outcome counters. Both are Memgine members
// (`distill_skills`, `evolve_skills`); this header holds their prompts and
// the reply reader, and the prompt that asks for a broken skill's repair
// (its caller sends it and stores nothing).
//
// Guarantees: every call is one `generate_text` of `skill_generation_request`
// (no model named, temperature 0.3, top-p 0.9, 1024 new tokens); a model
// error or an unreadable reply gives no skills, never an error; a reply is
// read whole or not at all (one malformed record drops the reply).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/inference_request.h"
#include "formats/skill_records.h"
#include "formats/trace_event.h"

namespace kel::memgine {

class Memgine;

// "action_succeeded".
bool is_success_event(const formats::TraceEvent& event);
// "action_failed", "action_rejected" or "policy_violation".
bool is_failure_event(const formats::TraceEvent& event);

// One prompt line per event; a missing action id or tool reads "?", the error
// is the string member "error" of an object `data` (else empty).
std::string success_line(const formats::TraceEvent& event);
std::string failure_line(const formats::TraceEvent& event);
std::string evolution_failure_line(const formats::TraceEvent& event);

std::string success_prompt(const std::string& trace);
std::string failure_prompt(const std::string& failed_actions);
std::string evolution_prompt(const std::string& domain, const std::string& skills,
                             const std::string& failures);
// The repair prompt of the first Skill node keyed `name`: its code, counts, trigger (keywords
// in debug form) and description; none when there is no such node, or its skill does not read
// or is not broken for repair.
std::optional<std::string> repair_prompt(const Memgine& memgine, const std::string& name);

// The domain's current skills, one line per readable Skill node in node
// order: global ones as "- [global] name: description", the domain's own as
// "- [domain] name: description"; "No skills exist yet for this domain." when none.
std::string current_skills_text(const Memgine& memgine, const std::string& domain);
// Adds copies of the Skill nodes that text lists to `to`, in node order, so
// evolving there shows the skills of `from`.
void copy_domain_skills(const Memgine& from, Memgine& to, const std::string& domain);

// The first JSON array of the reply (or the whole reply when it has none) as
// DistilledSkill records; empty when it does not read.
std::vector<formats::DistilledSkill> parse_distilled_skills(const std::string& reply);

// The request of every skill prompt, and with another temperature of every
// compaction prompt: no model, top-p 0.9, at most 1024 new tokens.
formats::GenerateRequest memory_generation_request(std::string prompt, double temperature);
inline constexpr double kSkillTemperature = 0.3;

}  // namespace kel::memgine
