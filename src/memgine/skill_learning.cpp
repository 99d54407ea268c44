/*
 * Turns execution traces into prompts for a text model and reads reusable skills back from its
 * replies. Events are picked by kind, written one per line and placed in a template; the reply
 * goes through parse_distilled_skills, where unreadable text becomes an empty list. distill_skills
 * only returns what it learned, while evolve_skills also shows the model the domain's current
 * skills and hands the result to ingest_distilled_skills. repair_prompt stands apart: it builds
 * text for a skill flagged as broken and calls no model.
 */
#include "memgine/skill_learning.h"

#include <string_view>

#include "core/json/debug_text.h"
#include "core/json/writer.h"
#include "ir/json_extract.h"
#include "memgine/memgine.h"
#include "memgine/prompt_template.h"

namespace kel::memgine {

namespace {

constexpr std::string_view kSuccessPrompt =
    R"P(Analyze this successful execution trace and extract reusable skills.

## Trace
{trace}

## Instructions
Extract 1-3 skills from this successful execution. For each skill, identify:
1. The critical decision point or pattern that led to success
2. A generalizable principle (not specific to this exact task)
3. When this skill should be applied

Output a JSON array of skills:
```json
[
  {
    "name": "short_descriptive_name",
    "description": "The principle or strategy (1-2 sentences)",
    "when_to_apply": "Condition when this skill is useful",
    "scope": "global" or {"domain": "domain_name"},
    "source": "success",
    "domain": "",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array, no other text.)P";

constexpr std::string_view kFailurePrompt =
    R"P(Analyze this failed execution trace and extract preventive skills.

## Failed Actions
{failed_actions}

## Instructions
For each failure pattern, identify:
1. The failure point and what went wrong
2. The flawed reasoning that led to the failure
3. The correct approach that should have been taken
4. A preventive principle to avoid this in the future

Output a JSON array of failure-lesson skills:
```json
[
  {
    "name": "prevent_descriptive_name",
    "description": "Preventive principle (1-2 sentences)",
    "when_to_apply": "Condition when this lesson applies",
    "scope": "global" or {"domain": "domain_name"},
    "source": "failure",
    "domain": "",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array, no other text.)P";

// {domain} stands in three places, the heading and two fields of the example, and each is filled
// with the same text.
constexpr std::string_view kEvolutionPrompt =
    R"P(You are evolving a skill library for domain "{domain}".

## Current Skills
{skills}

## Recent Failures
{failures}

## Instructions
Analyze the failures against the current skill library. Identify:
1. Failure patterns NOT covered by existing skills
2. Existing skills that need refinement
3. New skills that would prevent these failures

Output a JSON array of NEW or REFINED skills:
```json
[
  {
    "name": "skill_name",
    "description": "The principle (1-2 sentences)",
    "when_to_apply": "When this skill applies",
    "scope": {"domain": "{domain}"},
    "source": "evolution",
    "domain": "{domain}",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array.)P";

constexpr std::string_view kNoSkills = "No skills exist yet for this domain.";

std::string or_question_mark(const std::optional<std::string>& text) {
  return text ? *text : "?";
}

// Data that is no object, lacks the field or holds a non-string there gives an empty text, so the
// line shows a bare error= instead of failing.
std::string error_text(const json::Value& data) {
  if (!data.is_object()) return "";
  auto error = data.find("error");
  return error != data.end() && error->is_string() ? error->get<std::string>() : "";
}

// Puts a newline between lines but none at the end. The line functions used here return non-empty
// text, so an empty result means that no event was kept, and the callers use it to skip a model
// call.
template <class Line>
std::string joined_lines(const std::vector<formats::TraceEvent>& events,
                         bool (*keep)(const formats::TraceEvent&), Line line) {
  std::string text;
  for (const formats::TraceEvent& e : events) {
    if (!keep(e)) continue;
    if (!text.empty()) text += '\n';
    text += line(e);
  }
  return text;
}

}  // namespace

bool is_success_event(const formats::TraceEvent& event) {
  return event.kind == "action_succeeded";
}

// Rejections and policy violations count as failures too; a kind named neither here nor in
// is_success_event reaches no prompt.
bool is_failure_event(const formats::TraceEvent& event) {
  return event.kind == "action_failed" || event.kind == "action_rejected" ||
         event.kind == "policy_violation";
}

std::string success_line(const formats::TraceEvent& event) {
  return "- [" + or_question_mark(event.action_id) + "] tool=" + or_question_mark(event.tool) +
         ", data=" + json::write_compact(event.data);
}

// The error is shown ahead of the data that also contains it: data {"error":"timeout"} with no id
// or tool gives - [?] tool=?, error=timeout, data={"error":"timeout"}.
std::string failure_line(const formats::TraceEvent& event) {
  return "- [" + or_question_mark(event.action_id) + "] tool=" + or_question_mark(event.tool) +
         ", error=" + error_text(event.data) + ", data=" + json::write_compact(event.data);
}

// Unlike failure_line, this omits the action id and the data, so details outside the error field
// do not reach the evolution prompt.
std::string evolution_failure_line(const formats::TraceEvent& event) {
  return "- tool=" + or_question_mark(event.tool) + ", error=" + error_text(event.data);
}

std::string success_prompt(const std::string& trace) {
  return fill_prompt(kSuccessPrompt, {{"{trace}", trace}});
}

std::string failure_prompt(const std::string& failed_actions) {
  return fill_prompt(kFailurePrompt, {{"{failed_actions}", failed_actions}});
}

std::string evolution_prompt(const std::string& domain, const std::string& skills,
                             const std::string& failures) {
  return fill_prompt(kEvolutionPrompt,
                     {{"{domain}", domain}, {"{skills}", skills}, {"{failures}", failures}});
}

namespace {

std::string keyword_list(const std::vector<std::string>& keywords) {
  std::string text = "[";
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) text += ", ";
    json::append_debug_str(text, keywords[i]);
  }
  return text + "]";
}

}  // namespace

// The first Skill node whose key equals the name decides: if its content cannot be parsed or is
// not flagged broken_for_repair, the answer is nullopt and later nodes with that key are not
// tried. The name in the prompt comes from the parsed content, not from the key.
std::optional<std::string> repair_prompt(const Memgine& memgine, const std::string& name) {
  for (NodeIndex i = 0; i < memgine.graph.slot_count(); ++i) {
    const MemoryNode* n = memgine.graph.node(i);
    if (!n || n->kind != NodeKind::Skill || n->key != name) continue;
    auto skill = formats::parse_skill_meta_json(n->content);
    if (!skill || !skill->stats.broken_for_repair) return std::nullopt;
    return "The following " + skill->name +
           " skill is failing (success: " + std::to_string(skill->stats.success_count) +
           ", fail: " + std::to_string(skill->stats.fail_count) + ").\nCurrent code:\n```\n" +
           skill->code + "\n```\n\nTrigger: persona=" + skill->trigger.persona +
           ", url=" + skill->trigger.url_pattern +
           ", keywords=" + keyword_list(skill->trigger.task_keywords) +
           "\nDescription: " + skill->description +
           "\n\nSuggest a revised version of the code that is more likely to succeed. Output "
           "ONLY the revised code, no explanation.";
  }
  return std::nullopt;
}

namespace {

// The Skill nodes evolving `domain` shows: readable, global or of that domain, in node order.
template <class F>
void for_each_domain_skill(const Memgine& memgine, const std::string& domain, F&& f) {
  for (NodeIndex i = 0; i < memgine.graph.slot_count(); ++i) {
    const MemoryNode* n = memgine.graph.node(i);
    if (!n || n->kind != NodeKind::Skill) continue;
    std::optional<formats::SkillMeta> meta = skill_meta_from_node(*n);
    if (meta && (meta->scope.is_global() || meta->scope.domain == domain)) f(*n, *meta);
  }
}

}  // namespace

std::string current_skills_text(const Memgine& memgine, const std::string& domain) {
  std::string text;
  for_each_domain_skill(memgine, domain, [&](const MemoryNode&, const formats::SkillMeta& meta) {
    if (!text.empty()) text += '\n';
    text += "- [" + (meta.scope.is_global() ? std::string("global") : domain) + "] " + meta.name +
            ": " + meta.description;
  });
  return text.empty() ? std::string(kNoSkills) : text;
}

// Adds the nodes alone and no edges. The two engines must be distinct: the loop rereads slot_count
// at each step, so nodes added to the graph being walked could be visited in turn.
void copy_domain_skills(const Memgine& from, Memgine& to, const std::string& domain) {
  for_each_domain_skill(from, domain, [&](const MemoryNode& node, const formats::SkillMeta&) {
    to.graph.add_node(node);
  });
}

// The array is cut out first because a model may wrap it in prose or a code fence; if none is
// found, the whole reply is parsed. A parse failure and a reply without skills both return an
// empty list.
std::vector<formats::DistilledSkill> parse_distilled_skills(const std::string& reply) {
  std::optional<std::string> array = ir::extract_json_array(reply);
  auto skills = formats::parse_distilled_skills_json(array ? *array : reply);
  if (!skills) return {};
  return std::move(skills).value();
}

formats::GenerateRequest memory_generation_request(std::string prompt, double temperature) {
  formats::GenerateRequest request;
  request.prompt = std::move(prompt);
  request.params.temperature = temperature;
  request.params.top_p = 0.9;
  request.params.max_tokens = 1024;
  return request;
}

async::Task<std::vector<formats::DistilledSkill>> Memgine::skills_from_model(std::string prompt) {
  // This copy keeps the handle alive while the coroutine is suspended, even if the member is
  // replaced meanwhile. It must not be null, which distill_skills and evolve_skills check
  // beforehand.
  std::shared_ptr<InferenceHandle> handle = inference;
  auto reply = co_await handle->generate_text(
      memory_generation_request(std::move(prompt), kSkillTemperature));
  if (!reply) co_return std::vector<formats::DistilledSkill>{};
  co_return parse_distilled_skills(*reply);
}

async::Task<std::vector<formats::DistilledSkill>> Memgine::distill_skills(
    std::vector<formats::TraceEvent> events) {
  std::vector<formats::DistilledSkill> skills;
  if (!inference) co_return skills;
  std::string successes = joined_lines(events, is_success_event, success_line);
  std::string failures = joined_lines(events, is_failure_event, failure_line);
  // The two requests run one after the other, so success skills come first in the result, and a
  // request that returns an error leaves the other's skills in place.
  if (!successes.empty()) skills = co_await skills_from_model(success_prompt(successes));
  if (!failures.empty()) {
    std::vector<formats::DistilledSkill> lessons =
        co_await skills_from_model(failure_prompt(failures));
    skills.insert(skills.end(), std::make_move_iterator(lessons.begin()),
                  std::make_move_iterator(lessons.end()));
  }
  co_return skills;
}

async::Task<std::vector<formats::DistilledSkill>> Memgine::evolve_skills(
    std::vector<formats::TraceEvent> events, std::string domain) {
  if (!inference) co_return std::vector<formats::DistilledSkill>{};
  // The library is read before the model is asked, so skills added while the request is pending
  // are not in the prompt.
  std::string skills_text = current_skills_text(*this, domain);
  std::string failures = joined_lines(events, is_failure_event, evolution_failure_line);
  if (failures.empty()) co_return std::vector<formats::DistilledSkill>{};
  std::vector<formats::DistilledSkill> skills =
      co_await skills_from_model(evolution_prompt(domain, skills_text, failures));
  // Memory changes only when the reply yields skills; after a failed request or an unreadable
  // reply the domain is not marked as evolved. This Memgine is used after the suspension, so it
  // must outlive the task.
  if (!skills.empty()) {
    ingest_distilled_skills(skills);
    mark_domain_evolved(domain);
  }
  co_return skills;
}

}  // namespace kel::memgine
