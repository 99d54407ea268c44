/*
 * Assembles the text that gives a model its context, section by section in a fixed order, joined
 * by blank lines. A budget is split into shares for knowledge and conversation, and one Assembly
 * per call gathers the sections. Full mode ranks facts against the query and adds skills, outdated
 * facts and known unknowns; Fast mode takes the newest facts. build_context remembers the facts it
 * listed and leaves them out next time, while the grounding variants neither read nor change that
 * memory. Current facts must come before outdated ones, because the first section records which
 * dependents it has already shown.
 */
#include "memgine/context_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text_match.h"
#include "core/trace.h"
#include "memgine/best_within_budget.h"
#include "memgine/conversation_sections.h"
#include "memgine/pagerank.h"
#include "memgine/retrieval.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

namespace {

constexpr const char* kTarget = "kel_memgine::engine";
// Content holding this marker anywhere keeps a fact out of both the constraint lines and the fact
// candidates.
constexpr const char* kRestricted = "[RESTRICTED:";

// Truncates toward zero; negative and NaN give 0, too large the largest count.
std::uint64_t to_count(double value) {
  // Written as a negation so that NaN, which fails every comparison, ends here too.
  if (!(value > 0.0)) return 0;
  // As a double this literal rounds to 2^64, so each value that gets past it fits the cast below.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Whether the lower-cased scope is "draft" or "hypothetical"; ASCII scopes
// are compared as they stand, without lower-casing a copy.
bool is_unlisted_scope(const std::string& scope) {
  if (core::equal_ignoring_ascii_case(scope, "draft") ||
      core::equal_ignoring_ascii_case(scope, "hypothetical"))
    return true;
  if (core::is_ascii(scope)) return false;
  std::string lowered = lower_text(scope);
  return lowered == "draft" || lowered == "hypothetical";
}

std::string id_or_unknown(const MemoryNode& node) {
  return node.id.value_or("?");
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Without lines no heading is added either, so empty sections leave no trace. The heading brings
// its own line break.
void add_section(std::vector<std::string>& sections, const char* heading,
                 const std::vector<std::string>& lines) {
  if (!lines.empty()) sections.push_back(heading + joined_lines(lines));
}

// One assembly: the engine, the query and what the steps hand each other.
class Assembly {
 public:
  // `placed_facts`: leave out the facts that earlier contexts listed, and remember those listed.
  Assembly(Memgine& m, const std::string& query, ContextMode mode, bool placed_facts)
      : m_(m),
        graph_(m.graph),
        query_(query),
        full_(mode == ContextMode::Full),
        placed_facts_(placed_facts) {}

  std::string run(const ContextBudget& budget);

 private:
  void identity_sections();
  void constraint_section();
  void skill_sections();
  std::vector<NodeRef> fact_candidates() const;
  std::vector<NodeRef> kept_facts(std::vector<NodeRef> candidates,
                                  std::uint64_t knowledge_budget) const;
  std::map<NodeIndex, std::vector<NodeIndex>> recalculation_map() const;
  std::string fact_line(NodeIndex index, const MemoryNode& fact) const;
  void current_facts_section(const std::vector<NodeRef>& kept);
  void outdated_section();
  void environment_section();

  // Not const, because run adds the listed facts to the engine's context_included.
  Memgine& m_;
  const MemoryGraph& graph_;
  // A reference to the caller's string, so an Assembly must not outlive the call that made it; the
  // callers below use it as a temporary.
  const std::string& query_;
  bool full_;
  bool placed_facts_;
  std::vector<std::string> sections_;
  // Filled by current_facts_section and read by outdated_section, so a stale fact shown under its
  // replacement is not shown again as outdated.
  std::set<NodeIndex> listed_dependents_;
};

// The order of calls is the order of the sections in the text. Only the knowledge and conversation
// shares are passed on as limits; identity and constraint lines are added whatever the budget.
std::string Assembly::run(const ContextBudget& budget) {
  identity_sections();
  constraint_section();
  if (full_) skill_sections();
  std::vector<NodeRef> kept = kept_facts(fact_candidates(), budget.knowledge);
  core::trace_event(core::TraceLevel::info, kTarget, "context facts",
                    {{"facts_included", kept.size()}});
  current_facts_section(kept);
  if (full_) outdated_section();
  if (auto recent = recent_context_section(m_, budget.conversation))
    sections_.push_back(std::move(*recent));
  environment_section();
  if (full_)
    if (auto unknowns = known_unknowns_section(m_)) sections_.push_back(std::move(*unknowns));
  // Only facts that fitted the budget are remembered, so those cut off remain candidates for the
  // next context. Constraints are not recorded and appear in each one.
  if (placed_facts_)
    for (const NodeRef& fact : kept) m_.context_included.insert(fact.first);
  std::string out;
  for (std::size_t i = 0; i < sections_.size(); ++i) out += (i ? "\n\n" : "") + sections_[i];
  return out;
}

void Assembly::identity_sections() {
  for (NodeIndex i : graph_.layer(LayerList::identity)) {
    const MemoryNode* n = graph_.node(i);
    if (n && n->kind == NodeKind::Identity) sections_.push_back("## Identity\n" + n->content);
  }
}

// Goes through all current facts without ranking or budget, since a constraint holds whether or
// not it matches the query.
void Assembly::constraint_section() {
  std::vector<std::string> lines;
  for (const auto& [index, n] : m_.current_facts()) {
    if (!n->is_constraint || core::contains(n->content, kRestricted)) continue;
    lines.push_back("\u26a0\ufe0f [" + id_or_unknown(*n) + "] " + n->key + ": " + n->content);
  }
  add_section(sections_, "## \u26a0\ufe0f Active Constraints (CHECK ALL)\n", lines);
}

void Assembly::skill_sections() {
  std::vector<std::string> general, task;
  // The limit is passed to one search and so applies to general and task skills together, not to
  // each group.
  for (const SkillMatch& match : m_.find_skill("", "", query_, m_.config.max_context_skills)) {
    std::string line = "- **" + match.skill.name + "**: " + match.skill.description;
    if (!match.skill.when_to_apply.empty()) line += "\n | Apply: " + match.skill.when_to_apply;
    (match.skill.scope.is_global() ? general : task).push_back(std::move(line));
  }
  add_section(sections_, "## General Strategies\n", general);
  add_section(sections_, "## Task Skills\n", task);
}

// Constraints are left out because they have a section of their own. The check against
// context_included applies only when placed facts are tracked, so a grounding context can list a
// fact again.
std::vector<NodeRef> Assembly::fact_candidates() const {
  std::vector<NodeRef> candidates;
  for (const NodeRef& fact : m_.current_facts()) {
    const MemoryNode& n = *fact.second;
    if (n.is_constraint || graph_.node_label(fact.first) || core::contains(n.content, kRestricted))
      continue;
    if (is_unlisted_scope(n.scope)) continue;
    if (placed_facts_ && m_.context_included.contains(fact.first)) continue;
    candidates.push_back(fact);
  }
  return candidates;
}

// The best (Full) or newest (Fast) facts within the knowledge budget, the
// best or newest last.
std::vector<NodeRef> Assembly::kept_facts(std::vector<NodeRef> candidates,
                                          std::uint64_t knowledge_budget) const {
  auto tokens = [&](const NodeRef& fact) { return fact_token_estimate(m_.config, *fact.second); };
  // Fast mode ignores the query: age alone decides, and neither retrieval nor graph ranking is
  // run.
  if (!full_) {
    auto older = [](const NodeRef& a, const NodeRef& b) {
      return a.second->created_at < b.second->created_at;
    };
    return best_within_budget(std::move(candidates), older, tokens, knowledge_budget);
  }
  GraphScores graph_scores;
  // Retrieval supplies the seeds from which scores spread through the graph. With no seeds the
  // graph ranking is skipped, and candidates are scored with an empty score table.
  Retrieval seeds = retrieve_nodes(m_, query_, 5);
  if (!seeds.indices.empty())
    for (const auto& [index, score] :
         personalized_pagerank(graph_, seeds.indices, seeds.scores, 0.5f, 50, true))
      graph_scores.emplace(index, score);
  // A fact scores at least its retrieval score, as query_facts ranks it: the
  // graph hands a seed back only part of its weight, and the word overlap
  // weighs common words as much as rare ones.
  for (std::size_t i = 0; i < seeds.indices.size(); ++i) {
    // Indexing creates a zero entry for a seed that the ranking left out, and the maximum then
    // lifts it: a seed retrieved at 0.8 but ranked at 0.3 keeps 0.8.
    float& graph_score = graph_scores[seeds.indices[i]];
    graph_score = std::max(seeds.scores[i], graph_score);
  }
  std::vector<std::string> paths = path_words(query_);
  OverlapQuery words = overlap_query(query_);
  using Scored = std::pair<float, NodeRef>;
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  // All candidates are scored, not just the seeds, so a fact found only by its words or paths can
  // still be kept.
  for (const NodeRef& c : candidates)
    scored.emplace_back(context_fact_score(*c.second, m_.node_texts.words_of(graph_, c.first),
                                           c.first, words, graph_scores, paths),
                        c);
  auto lower = [](const Scored& a, const Scored& b) { return a.first < b.first; };
  auto scored_tokens = [&](const Scored& s) { return tokens(s.second); };
  std::vector<NodeRef> out;
  for (Scored& s : best_within_budget(std::move(scored), lower, scored_tokens, knowledge_budget))
    out.push_back(s.second);
  return out;
}

// Maps each replacement fact to the stale facts that rest on what it replaced. If S depends on O,
// O is superseded and R supersedes O, then S is listed under R. The first Supersedes edge into O
// decides.
std::map<NodeIndex, std::vector<NodeIndex>> Assembly::recalculation_map() const {
  std::map<NodeIndex, std::vector<NodeIndex>> map;
  for (const std::string& id : m_.stale_ids) {
    auto dependent = graph_.get_by_id(id);
    if (!dependent) continue;
    graph_.for_each_out_edge(dependent->first, [&](const EdgeRef& e) {
      if (e.edge->kind != EdgeKind::DependsOn) return;
      const MemoryNode* old = graph_.node(e.target);
      if (!old || old->kind != NodeKind::Superseded) return;
      std::optional<NodeIndex> replacement;
      graph_.for_each_in_edge(e.target, [&](const EdgeRef& in) {
        if (!replacement && in.edge->kind == EdgeKind::Supersedes) replacement = in.source;
      });
      // Without a replacement, or with one that is itself retired, no entry is made; the dependent
      // then falls to the outdated section.
      if (!replacement) return;
      const MemoryNode* r = graph_.node(*replacement);
      if (r && !is_retired_kind(r->kind)) map[*replacement].push_back(dependent->first);
    });
  }
  return map;
}

// Builds one line from the fact and its outgoing edges, for example "- [f2] [usr] city: Rome
// (depends on: f1) (changed from: Paris)". The last part is the content of the first superseded
// node found, and dependencies without an id are left out.
std::string Assembly::fact_line(NodeIndex index, const MemoryNode& fact) const {
  const std::string& a = fact.authority;
  const char* tag = (a == "user" || a == "peer")                           ? "[usr] "
                    : (a == "executive" || a == "system" || a == "policy") ? "[org] "
                                                                           : "[ext] ";
  std::vector<std::string> deps;
  std::optional<std::string> changed_from;
  graph_.for_each_out_edge(index, [&](const EdgeRef& e) {
    const MemoryNode* target = graph_.node(e.target);
    if (e.edge->kind == EdgeKind::DependsOn && target && target->id) deps.push_back(*target->id);
    if (e.edge->kind == EdgeKind::Supersedes && target && !changed_from)
      changed_from = target->content;
  });
  std::string line = "- [" + id_or_unknown(fact) + "] " + tag + fact.key + ": " + fact.content;
  if (!deps.empty()) {
    line += " (depends on: ";
    for (std::size_t i = 0; i < deps.size(); ++i) line += (i ? ", " : "") + deps[i];
    line += ")";
  }
  if (changed_from) line += " (changed from: " + *changed_from + ")";
  return line;
}

void Assembly::current_facts_section(const std::vector<NodeRef>& kept) {
  // Fast mode gets an empty map, so it prints no recalculation lines and leaves listed_dependents_
  // empty.
  auto recalculation = full_ ? recalculation_map() : std::map<NodeIndex, std::vector<NodeIndex>>();
  std::vector<std::string> lines;
  for (const auto& [index, fact] : kept) {
    lines.push_back(fact_line(index, *fact));
    auto dependents = recalculation.find(index);
    if (dependents == recalculation.end()) continue;
    for (NodeIndex d : dependents->second) {
      const MemoryNode* n = graph_.node(d);
      // A stale fact may hang on several replacements, or on one through two edges; it is printed
      // under the first kept one only.
      if (!n || listed_dependents_.contains(d)) continue;
      lines.push_back("  \u26a0\ufe0f RECALCULATE [" + id_or_unknown(*n) + "]: " + n->content +
                      " (depends on: " + id_or_unknown(*fact) +
                      ")\n    was based on old value \u2014 recalculate with current value above");
      listed_dependents_.insert(d);
    }
  }
  add_section(sections_, "## Current Facts\n", lines);
}

// Has to run after current_facts_section. A stale fact whose replacement was not kept was never
// listed there, so it appears here.
void Assembly::outdated_section() {
  std::vector<std::string> lines;
  for (const std::string& id : m_.stale_ids) {
    auto node = graph_.get_by_id(id);
    if (!node || listed_dependents_.contains(node->first)) continue;
    lines.push_back("\u26a0\ufe0f OUTDATED [" + id + "]: " + node->second->content +
                    " \u2014 may no longer be accurate");
  }
  add_section(sections_, "## Outdated\n", lines);
}

void Assembly::environment_section() {
  core::Timestamp now = core::now_utc();
  std::vector<const MemoryNode*> entries;
  for (NodeIndex i : graph_.layer(LayerList::environment)) {
    const MemoryNode* n = graph_.node(i);
    // An entry that expires exactly now already counts as expired; one without an expiry time
    // stays.
    if (n && n->kind == NodeKind::Environment && (!n->expires_at || *n->expires_at > now))
      entries.push_back(n);
  }
  // Sorted newest first before the cut below, so the limit drops the oldest entries. Entries
  // without a time order last and go first.
  std::stable_sort(entries.begin(), entries.end(), [](const MemoryNode* a, const MemoryNode* b) {
    return a->created_at > b->created_at;
  });
  if (entries.size() > m_.config.max_environment_items)
    entries.resize(m_.config.max_environment_items);
  std::vector<std::string> lines;
  for (const MemoryNode* n : entries) lines.push_back("- " + n->key + ": " + n->content);
  add_section(sections_, "## Environment\n", lines);
}

}  // namespace

// A missing or zero window means the default budget. Otherwise the share is raised to at least
// 2000 but never exceeds what the reserve leaves: with a reserve of 4000 and a share of 0.25, a
// window of 10000 leaves 6000 and gives 2000, while a window of 5000 gives 1000.
ContextBudget context_budget(const MemgineConfig& config, std::optional<std::uint64_t> window) {
  if (!window || *window == 0) return split_budget(config, config.default_budget);
  // The comparison keeps a window smaller than the reserve from wrapping round to a huge count.
  std::uint64_t available = *window >= config.window_reserve ? *window - config.window_reserve : 0;
  double share = std::max(2000.0, static_cast<double>(available) * config.window_share);
  return split_budget(config, std::min(available, to_count(share)));
}

// Both shares are taken from the same total and truncated, so 1001 at a fraction of 0.5 gives 500.
// They need not add up to the total.
ContextBudget split_budget(const MemgineConfig& config, std::uint64_t total) {
  ContextBudget b;
  b.total = total;
  b.knowledge = to_count(static_cast<double>(total) * config.knowledge_fraction);
  b.conversation = to_count(static_cast<double>(total) * config.conversation_fraction);
  return b;
}

// The factor divides, so a larger one makes a node cheaper: 120 estimated tokens at 1.5 count as
// 80. A factor of 0 makes a nonzero estimate infinite, which to_count turns into the largest
// count.
std::uint64_t fact_token_estimate(const MemgineConfig& config, const MemoryNode& node) {
  double factor = node.content_type.is_natural_language()  ? 1.0
                  : node.content_type.is_structured_data() ? config.structured_token_factor
                                                           : config.code_token_factor;
  return to_count(static_cast<double>(estimate_tokens(node)) / factor);
}

std::string Memgine::build_context(const std::string& query, std::optional<std::uint64_t> window,
                                   ContextMode mode) {
  // The trace shows -1 for a missing window, which keeps it apart from a window of 0.
  core::TraceSpan span(core::TraceLevel::info, kTarget, "memgine.build_context",
                       {{"model_context_window", window ? static_cast<std::int64_t>(*window) : -1},
                        {"mode", context_mode_name(mode)},
                        {"query", query}});
  // Passing true makes calls build on each other: facts listed here are skipped by later calls as
  // long as context_included holds them.
  return Assembly(*this, query, mode, true).run(context_budget(config, window));
}

std::string Memgine::build_grounding_context(const std::string& query,
                                             std::optional<std::uint64_t> room) {
  // The room is used as a direct cap on the default budget, without the reserve or share that
  // context_budget applies to a window. A total of 0 returns an empty string, without even
  // identity or constraint sections.
  const std::uint64_t total = room ? std::min(*room, config.default_budget) : config.default_budget;
  if (total == 0) return {};
  core::TraceSpan span(
      core::TraceLevel::info, kTarget, "memgine.build_context",
      {{"budget", total}, {"mode", context_mode_name(ContextMode::Full)}, {"query", query}});
  // Passing false leaves context_included alone, so a grounding context neither hides facts from
  // build_context nor misses those it has shown.
  return Assembly(*this, query, ContextMode::Full, false).run(split_budget(config, total));
}

// The query is taken by value because the coroutine may resume after the caller's string is gone.
async::Task<std::string> Memgine::build_grounding_context_async(std::string query,
                                                                std::optional<std::uint64_t> room) {
  // Waiting nodes are embedded first so that retrieval can use their vectors. Without a handle, or
  // with an empty queue, the context is built at once.
  if (inference && !embed_queue.empty()) co_await embed_pending();
  co_return build_grounding_context(query, room);
}

}  // namespace kel::memgine
