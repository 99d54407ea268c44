/*
 * Builds two Markdown sections from the graph's conversation layer. Both start from
 * `conversation_of`, which hands out turns and summaries in time order as pointers into the graph,
 * so the graph must not change while a section is being built. The recent section filters the
 * turns, then spends one budget first on turns from the newest back and next on summaries from the
 * oldest on. The unknowns section looks at the unfiltered turns and has no budget.
 */
#include "memgine/conversation_sections.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

namespace {

// Finds a phrase anywhere in the text as a plain substring. Only the text is lowercased by the
// callers, so a phrase with an upper-case letter in the tables below would never match.
template <std::size_t N>
bool matches_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lowered.find(p) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 7> kInterruptionStart = {
    "hold on",        "pause this",    "one moment",   "quick interruption",
    "sorry, need to", "let me handle", "stepping away"};
constexpr std::array<std::string_view, 7> kInterruptionEnd = {
    "back to",      "resume",        "where were we",    "anyway,",
    "returning to", "back on track", "incident resolved"};
constexpr std::array<std::string_view, 2> kExplorationStart = {"[scope:", "just exploratory"};
constexpr std::array<std::string_view, 4> kExplorationEnd = {
    "that's enough", "real commitments", "back to real", "let's talk about real"};
constexpr std::array<std::string_view, 8> kUncertainty = {
    "need info", "don't know",       "not sure",           "tbd",
    "unclear",   "need to find out", "haven't determined", "still deciding"};
constexpr std::array<std::string_view, 6> kQuestionWords = {"what",  "how", "when",
                                                            "where", "who", "why"};

struct Conversation {
  std::vector<const MemoryNode*> turns;      // oldest first
  std::vector<const MemoryNode*> summaries;  // oldest first
};

// Sorts newest first, then reads the turns backwards and sorts the summaries again, so both come
// out oldest first. Ties differ: for A and B in layer order with the same `created_at`, turns come
// out as B, A and summaries as A, B.
Conversation conversation_of(const MemoryGraph& graph) {
  std::vector<const MemoryNode*> order;
  for (NodeIndex i : graph.layer(LayerList::conversation)) {
    const MemoryNode* n = graph.node(i);
    if (n && (n->kind == NodeKind::Turn || n->kind == NodeKind::Summary)) order.push_back(n);
  }
  std::stable_sort(order.begin(), order.end(), [](const MemoryNode* a, const MemoryNode* b) {
    return a->created_at > b->created_at;
  });
  Conversation c;
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if ((*it)->kind == NodeKind::Turn) c.turns.push_back(*it);
  for (const MemoryNode* n : order)
    if (n->kind == NodeKind::Summary) c.summaries.push_back(n);
  std::stable_sort(
      c.summaries.begin(), c.summaries.end(),
      [](const MemoryNode* a, const MemoryNode* b) { return a->created_at < b->created_at; });
  return c;
}

// Drops the turns from an opening phrase on; `closing_kept` says whether the
// turn that closes the stretch is kept (interruptions) or dropped (exploration).
template <std::size_t A, std::size_t B>
std::vector<const MemoryNode*> drop_stretches(const std::vector<const MemoryNode*>& turns,
                                              const std::array<std::string_view, A>& opening,
                                              const std::array<std::string_view, B>& closing,
                                              bool closing_kept) {
  std::vector<const MemoryNode*> kept;
  // The state carries over from turn to turn, so a stretch that is never closed drops everything
  // up to the last turn.
  bool inside = false;
  for (const MemoryNode* turn : turns) {
    std::string lowered = lower_text(turn->content);
    if (!inside) {
      // The opening turn is dropped whole and not searched for a closing phrase, so a stretch can
      // end at the next turn at the earliest.
      if (matches_any(lowered, opening)) {
        inside = true;
      } else {
        kept.push_back(turn);
      }
    } else if (matches_any(lowered, closing)) {
      // With `closing_kept`, the turns "the plan", "hold on", "an alert", "back to the plan" leave
      // the first and the last; without it only the first stays.
      inside = false;
      if (closing_kept) kept.push_back(turn);
    }
  }
  return kept;
}

std::string joined_contents(const std::vector<const MemoryNode*>& nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "\n" : "") + nodes[i]->content;
  return out;
}

}  // namespace

std::optional<std::string> recent_context_section(const Memgine& memgine,
                                                  std::uint64_t conversation_budget) {
  Conversation c = conversation_of(memgine.graph);
  // Interruptions go first, so an exploration phrase said inside one is already gone and cannot
  // open a stretch in the second pass.
  auto turns = drop_stretches(c.turns, kInterruptionStart, kInterruptionEnd, true);
  turns = drop_stretches(turns, kExplorationStart, kExplorationEnd, false);
  std::erase_if(turns, [](const MemoryNode* t) {
    return core::to_upper_case(t->content).find("[SCOPE:") != std::string::npos;
  });

  std::uint64_t total = 0;
  std::vector<const MemoryNode*> recent;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    std::uint64_t cost = estimate_tokens(**it);
    // Stops at the first turn that does not fit instead of skipping it, which keeps the listed
    // turns free of gaps. With a budget of 100 and costs of 40, 50, 30 and 5 from the newest back,
    // the first two are taken (90) and the 5 is not tried.
    if (total + cost > conversation_budget) break;
    recent.push_back(*it);
    total += cost;
  }
  std::reverse(recent.begin(), recent.end());
  std::vector<const MemoryNode*> summaries;
  for (const MemoryNode* s : c.summaries) {
    // Continues from what the turns have used: after 90 of 100, a first summary of 10 still fits.
    // The cost is added before the test, which does no harm because the loop ends there and
    // `total` is not read again.
    total += estimate_tokens(*s);
    if (total > conversation_budget) break;
    summaries.push_back(s);
  }

  std::vector<std::string> parts;
  if (!summaries.empty())
    parts.push_back("### Earlier (summarized)\n" + joined_contents(summaries));
  if (!recent.empty()) parts.push_back("### Recent\n" + joined_contents(recent));
  if (parts.empty()) return std::nullopt;
  std::string section = "## Recent Context\n" + parts[0];
  if (parts.size() > 1) section += "\n\n" + parts[1];
  return section;
}

std::optional<std::string> known_unknowns_section(const Memgine& memgine) {
  std::vector<std::string> entries;
  for (const MemoryNode* turn : conversation_of(memgine.graph).turns) {
    std::string role = lower_text(turn->key);
    if (role == "system" || role == "assistant") continue;
    std::string lowered = lower_text(turn->content);
    // "When do we ship?" counts through "when" and the question mark; "Ship it?" has no question
    // word and does not.
    bool open = matches_any(lowered, kUncertainty) ||
                (lowered.find('?') != std::string::npos && matches_any(lowered, kQuestionWords));
    if (!open) continue;
    std::string entry(core::trim_white_space(turn->content));
    // Duplicates are compared after trimming but with their case, and the first occurrence keeps
    // its place.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end())
      entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  std::string section = "## Known Unknowns\n";
  for (std::size_t i = 0; i < entries.size(); ++i) section += (i ? "\n- " : "- ") + entries[i];
  return section;
}

}  // namespace kel::memgine
