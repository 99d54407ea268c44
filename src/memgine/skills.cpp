// Skills: a skill node holding the SkillMeta as compact JSON plus a trigger
// node of plain words (a Fact, so retrieval finds it and HasTrigger carries
// its score to the skill), lookup by persona, URL, task keywords, graph
// relevance and success rate, the listing by domain, the JSON form of a
// match, outcome recording with the degraded flags, and the per-domain
// outcome counters.
#include <algorithm>
#include <map>

#include "core/json/writer.h"
#include "core/text_match.h"
#include "memgine/memgine.h"
#include "memgine/pagerank.h"
#include "memgine/retrieval.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

namespace {

// Key in domain_outcomes for the outcomes of global skills, whose scope names no domain.
constexpr const char* kGlobalDomain = "global";

// Persona, URL pattern and the keywords (joined by single spaces), separated
// by single spaces: no keywords still leave the last separator.
std::string trigger_text(const formats::SkillTrigger& trigger) {
  // An empty persona or pattern still leaves its separator: persona "dev", no pattern and keywords
  // a and b give "dev", two spaces, then "a b".
  std::string text = trigger.persona + " " + trigger.url_pattern + " ";
  for (std::size_t i = 0; i < trigger.task_keywords.size(); ++i)
    text += (i == 0 ? "" : " ") + trigger.task_keywords[i];
  return text;
}

// Builds the node for both halves of a skill. The node's own scope is "global" even for a skill of
// one domain, so domain checks must read the SkillMeta in the content. No id is set here; the
// caller adds one where the node must be found by id.
MemoryNode system_node(std::string key, std::string content, NodeKind kind, ContentType type) {
  MemoryNode node;
  node.key = std::move(key);
  node.content = std::move(content);
  node.scope = "global";
  node.authority = "system";
  node.created_at = core::now_utc();
  node.kind = kind;
  node.content_type = type;
  node.layer = kKnowledgeLayer;
  return node;
}

// Adds up to at most 1: 0.4 for the persona, 0.3 for the URL, 0.3 for the share of keywords found.
// The task must already be lower-cased, since only the keywords are lowered here. A matching
// persona, no URL pattern and one keyword of two give 0.4 + 0 + 0.15 = 0.55.
double trigger_match(const formats::SkillTrigger& trigger, const std::string& persona,
                     const std::string& url, const std::string& lowered_task) {
  double persona_match = core::equal_ignoring_ascii_case(trigger.persona, persona) ? 0.4 : 0.0;
  double url_match = 0.0;
  // Without this test an empty pattern would be found in every URL and earn its 0.3.
  if (!trigger.url_pattern.empty()) {
    std::string pattern = trigger.url_pattern;
    // What is left after dropping the stars is looked up as plain, case-sensitive text. A pattern
    // of stars alone becomes empty and so matches every URL.
    std::erase(pattern, '*');
    if (url.find(pattern) != std::string::npos) url_match = 0.3;
  }
  double keyword_match = 0.0;
  if (!trigger.task_keywords.empty()) {
    std::size_t found = 0;
    for (const std::string& k : trigger.task_keywords)
      if (lowered_task.find(lower_text(k)) != std::string::npos) ++found;
    keyword_match =
        0.3 * static_cast<double>(found) / static_cast<double>(trigger.task_keywords.size());
  }
  return persona_match + url_match + keyword_match;
}

// Ranges from 0 to 0.4. A skill without outcomes gets 0.2, the value of a half-successful one, so
// it ranks neither first nor last; three successes and one failure give 0.3.
double success_part(const formats::SkillStats& stats) {
  std::uint64_t total = stats.success_count + stats.fail_count;
  if (total == 0) return 0.2;
  return 0.4 * static_cast<double>(stats.success_count) / static_cast<double>(total);
}

// The stable sort keeps equal scores in their earlier order, so results do not change between
// calls on the same graph.
void sort_by_score(std::vector<SkillMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SkillMatch& a, const SkillMatch& b) { return a.score > b.score; });
}

// Without a domain everything passes; with one, global skills pass as well as the domain's own.
bool in_domain(const formats::SkillMeta& skill, const std::optional<std::string>& domain) {
  return !domain || skill.scope.is_global() || skill.scope.domain == domain;
}

}  // namespace

NodeIndex Memgine::ingest_skill(std::string name, std::string code, std::string platform,
                                formats::SkillTrigger trigger, std::string description,
                                const std::optional<std::string>& supersedes) {
  return ingest_skill_full(std::move(name), std::move(code), std::move(platform),
                           std::move(trigger), std::move(description),
                           formats::SkillScope::global(), "", supersedes);
}

NodeIndex Memgine::ingest_skill_full(std::string name, std::string code, std::string platform,
                                     formats::SkillTrigger trigger, std::string description,
                                     formats::SkillScope scope, std::string when_to_apply,
                                     const std::optional<std::string>& supersedes) {
  // The skill to retire is found before the new node takes over its id.
  std::optional<NodeIndex> retired;
  // A name that has no node is ignored: the new skill is still added and nothing is retired.
  if (supersedes)
    if (auto old = graph.get_by_id("skill:" + *supersedes)) retired = old->first;

  // The words are taken before the trigger is moved into the meta below.
  std::string trigger_words = trigger_text(trigger);
  formats::SkillMeta meta{name,
                          std::move(code),
                          std::move(platform),
                          std::move(description),
                          std::move(trigger),
                          std::move(scope),
                          std::move(when_to_apply),
                          {},
                          1};
  MemoryNode skill = system_node(name, json::write_compact(meta), NodeKind::Skill,
                                 ContentType::code(SourceLanguage::Unknown));
  // This id is what a later call looks up when it supersedes the skill by name.
  skill.id = "skill:" + name;
  NodeIndex added = graph.add_node(std::move(skill));
  queue_for_embedding(added);
  NodeIndex trigger_node =
      graph.add_node(system_node("skill_trigger:" + name, std::move(trigger_words), NodeKind::Fact,
                                 ContentType::natural_language()));
  core::Timestamp now = core::now_utc();
  graph.add_edge(added, trigger_node, MemoryEdge{now, 1.0f, EdgeKind::HasTrigger});
  // Had the new skill landed in the slot found above, retiring it would hide the skill just added.
  if (retired && *retired != added) {
    // The old node stays in the graph, but lookup, listing and outcome reports pass over it
    // because they ask for kind Skill.
    graph.set_kind(*retired, NodeKind::RetiredSkill);
    graph.add_edge(added, *retired, MemoryEdge{now, 1.0f, EdgeKind::Supersedes});
  }
  return added;
}

// Returns one index per record, in the order given. No skill is superseded on this path.
std::vector<NodeIndex> Memgine::ingest_distilled_skills(
    const std::vector<formats::DistilledSkill>& skills) {
  std::vector<NodeIndex> indices;
  for (const formats::DistilledSkill& s : skills)
    indices.push_back(ingest_skill_full(s.name, s.code, "distilled", s.trigger, s.description,
                                        s.scope, s.when_to_apply, std::nullopt));
  return indices;
}

// A score is at most 1: 0.2 times graph relevance, 0.4 times the trigger match, and the success
// part. Relevance 0.5, trigger 0.55 and three successes in four give 0.1 + 0.22 + 0.3 = 0.62.
// max_results limits the domain skills alone; global skills are all returned.
std::vector<SkillMatch> Memgine::find_skill(const std::string& persona, const std::string& url,
                                            const std::string& task,
                                            std::uint64_t max_results) const {
  std::vector<NodeIndex> skills;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i)
    if (const MemoryNode* n = graph.node(i); n && n->kind == NodeKind::Skill) skills.push_back(i);
  // Without skills the retrieval below would score nothing.
  if (skills.empty()) return {};
  GraphScores relevance;
  Retrieval seeds = retrieve_nodes(*this, persona + " " + url + " " + task, 10);
  // Without seeds the relevance map stays empty and each skill's graph part is 0.
  if (!seeds.indices.empty())
    for (const auto& [index, score] :
         personalized_pagerank(graph, seeds.indices, seeds.scores, 0.5f, 50, true))
      relevance.emplace(index, score);

  std::string lowered_task = lower_text(task);
  std::vector<SkillMatch> global, domain;
  for (NodeIndex i : skills) {
    std::optional<formats::SkillMeta> meta = skill_meta_from_node(*graph.node(i));
    // Skills flagged by report_outcome are not offered here, though list_skills still shows them.
    if (!meta || meta->stats.degraded || meta->stats.broken_for_repair) continue;
    auto found = relevance.find(i);
    double graph_score = found == relevance.end() ? 0.0 : std::min(1.0, double{found->second});
    double score = 0.2 * graph_score +
                   0.4 * trigger_match(meta->trigger, persona, url, lowered_task) +
                   success_part(meta->stats);
    (meta->scope.is_global() ? global : domain).push_back(SkillMatch{std::move(*meta), score});
  }
  sort_by_score(domain);
  // The comparison keeps the unsigned subtraction from wrapping. With max_results 5 and two global
  // skills, three domain skills fit.
  std::uint64_t room = max_results > global.size() ? max_results - global.size() : 0;
  if (domain.size() > room) domain.resize(room);
  global.insert(global.end(), std::make_move_iterator(domain.begin()),
                std::make_move_iterator(domain.end()));
  // Both groups are merged into one ranking; on equal scores global skills stay ahead, as they
  // were first in the list.
  sort_by_score(global);
  return global;
}

// Updates the first Skill node with this key and returns its new counts; none when no node has the
// key or its content does not read.
std::optional<formats::SkillStats> Memgine::report_outcome(const std::string& skill_name,
                                                           bool failed) {
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* found = graph.node(i);
    if (!found || found->kind != NodeKind::Skill || found->key != skill_name) continue;
    MemoryNode* n = graph.node_mut(i);
    std::optional<formats::SkillMeta> meta = skill_meta_from_node(*n);
    if (!meta) return std::nullopt;
    formats::SkillStats& stats = meta->stats;
    ++(failed ? stats.fail_count : stats.success_count);
    // Both flags are worked out afresh on each report: no success and three failures set them, two
    // failures do not, and one later success clears them again (3 is not above 1 + 2).
    stats.degraded = stats.broken_for_repair = stats.fail_count > stats.success_count + 2;
    // The counts live only in the node's JSON, so they are lost unless it is written back.
    n->content = json::write_compact(*meta);
    if (stats.degraded && n->id) stale_ids.insert(*n->id);
    DomainOutcomes& outcomes =
        domain_outcomes[meta->scope.is_global() ? kGlobalDomain : *meta->scope.domain];
    ++(failed ? outcomes.failures : outcomes.successes);
    return stats;
  }
  return std::nullopt;
}

std::vector<formats::SkillMeta> Memgine::list_skills(
    const std::optional<std::string>& domain) const {
  std::vector<formats::SkillMeta> skills;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || n->kind != NodeKind::Skill) continue;
    auto skill = skill_meta_from_node(*n);
    if (skill && in_domain(*skill, domain)) skills.push_back(std::move(*skill));
  }
  return skills;
}

// Keys are written in alphabetical order; the trigger and scope are left out.
void write_skill_match(json::Writer& w, const SkillMatch& match) {
  const formats::SkillMeta& s = match.skill;
  w.begin_object();
  w.key("code").string(s.code);
  w.key("description").string(s.description);
  w.key("match_score").f64(match.score);
  w.key("name").string(s.name);
  w.key("platform").string(s.platform);
  w.key("stats").value(formats::skill_stats_to_value(s.stats));
  w.end_object();
}

// A domain needs at least three outcomes and a success rate strictly below the threshold. At 0.5,
// one success in three qualifies and two in four do not.
std::vector<std::string> Memgine::domains_needing_evolution(double threshold) const {
  std::vector<std::string> domains;
  for (const auto& [name, outcomes] : domain_outcomes) {
    std::uint64_t total = outcomes.successes + outcomes.failures;
    if (total > 2 &&
        threshold > static_cast<double>(outcomes.successes) / static_cast<double>(total))
      domains.push_back(name);
  }
  return domains;
}

// Clearing the counts means three new outcomes are needed before the domain can qualify again. The
// skills' own counts are untouched, and an unknown domain is ignored.
void Memgine::mark_domain_evolved(const std::string& domain) {
  auto found = domain_outcomes.find(domain);
  if (found == domain_outcomes.end()) return;
  found->second.successes = 0;
  found->second.failures = 0;
  found->second.last_evolved = core::now_utc();
}

}  // namespace kel::memgine
