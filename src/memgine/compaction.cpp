/*
 * Groups conversation turns, writes the prompts for summarising them, and turns either a model's
 * reply or the turns themselves into a CompactionResult, so both ways end in the same type.
 * Clustering is a single greedy pass in item order, and a placed turn is never moved, so another
 * order can give other chunks. The sentence pickers share sentence_pieces and match on a
 * lower-case copy while returning the original wording. Nothing is kept between calls.
 */
#include "memgine/compaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text_match.h"
#include "core/trace.h"
#include "core/unicode.h"
#include "ir/json_extract.h"
#include "ir/vector_ops.h"
#include "memgine/compaction_terms.h"
#include "memgine/prompt_template.h"

namespace kel::memgine {

namespace {

// The number of members doubles as the weight of the running mean in join.
struct Cluster {
  std::vector<float> centroid;  // empty: started by an item without a vector
  std::vector<NodeIndex> members;
};

// The earliest cluster with room whose centroid beats the threshold by the most.
Cluster* best_cluster(std::vector<Cluster>& clusters, std::span<const float> v, float threshold,
                      std::uint64_t max_size) {
  Cluster* best = nullptr;
  // Starting at the threshold with a strict comparison means an equal score is not enough, and a
  // tie stays with the earlier cluster: with 0.7, scores of 0.8, 0.8 and 0.9 pick the third, and
  // without the 0.9 the first.
  float best_score = threshold;
  for (Cluster& c : clusters) {
    // An empty centroid would score 0, which could beat a negative threshold, so it is left out
    // explicitly.
    if (c.members.size() >= max_size || c.centroid.empty()) continue;
    float score = ir::dot_product(v, c.centroid);
    if (score > best_score) {
      best_score = score;
      best = &c;
    }
  }
  return best;
}

void join(Cluster& c, std::span<const float> v) {
  float m = static_cast<float>(c.members.size());
  std::size_t shared = std::min(c.centroid.size(), v.size());
  for (std::size_t i = 0; i < shared; ++i) c.centroid[i] = (c.centroid[i] * m + v[i]) / (m + 1.0f);
}

// Tested only on sentences fallback_summary has already kept, to choose which of them also become
// key facts.
const std::array<std::string_view, 6> kDecisionWords = {"decided",  "agreed",   "confirmed",
                                                        "approved", "selected", "assigned"};
const std::array<std::string_view, 11> kCommitmentWords = {
    "decided", "agreed", "confirmed", "is", "are", "was", "were", "must", "will", "should", "need"};

// The pieces between ".", "!" and "?", trimmed; empty pieces included.
std::vector<std::string_view> sentence_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Goes one step past the last byte so that the end of the text closes the final piece: "A. B"
  // gives "A" and "B", and "A." gives "A" and an empty piece. A decimal such as 3.5 is split as
  // well.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?') {
      pieces.push_back(core::trim_white_space(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return pieces;
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// The {conversation} marker must stay the same as the one summary_prompt fills in, and the keys of
// the sample object must match the fields CompactionResult is read from.
constexpr std::string_view kSummaryPrompt =
    R"P(Summarize the following conversation turns into a concise paragraph that preserves:
1. Key decisions made
2. Important facts stated
3. Action items or commitments
4. Questions that remain open

## Conversation
{conversation}

Respond with ONLY a JSON object:
```json
{
  "summary": "Concise paragraph summary preserving key information",
  "key_facts": ["fact1", "fact2"]
}
```)P";

constexpr std::string_view kFactExtractionPrompt =
    R"P(Extract only the essential, atomic facts from these conversation summaries.
Each fact should be a single, self-contained statement.

## Summaries
{summaries}

Respond with ONLY a JSON object:
```json
{
  "summary": "One-sentence combined summary",
  "key_facts": ["atomic fact 1", "atomic fact 2"]
}
```)P";

}  // namespace

std::vector<std::vector<NodeIndex>> cluster_for_compaction(std::span<const CompactionItem> items,
                                                           float threshold,
                                                           std::uint64_t max_size) {
  // A zero would divide by zero in the modulo below and leave every cluster without room.
  max_size = std::max<std::uint64_t>(max_size, 1);
  std::vector<std::vector<NodeIndex>> chunks;
  bool any_vector = std::any_of(items.begin(), items.end(),
                                [](const CompactionItem& i) { return !i.vector.empty(); });
  // With nothing to compare, turns are cut into consecutive runs: five items with a maximum of 2
  // give chunks of 2, 2 and 1.
  if (!any_vector) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i % max_size == 0) chunks.emplace_back();
      chunks.back().push_back(items[i].index);
    }
    return chunks;
  }
  std::vector<Cluster> clusters;
  for (const CompactionItem& item : items) {
    if (!item.vector.empty()) {
      // The pointer leads into the vector, so it must not be used after a cluster is added.
      if (Cluster* c = best_cluster(clusters, item.vector, threshold, max_size)) {
        join(*c, item.vector);
        c->members.push_back(item.index);
      } else {
        clusters.push_back(
            {std::vector<float>(item.vector.begin(), item.vector.end()), {item.index}});
      }
    } else if (!clusters.empty() && clusters.back().members.size() < max_size) {
      clusters.back().members.push_back(item.index);
    } else {
      // This cluster has no centroid, so only further turns without a vector can join it, and only
      // while it is the newest.
      clusters.push_back({{}, {item.index}});
    }
  }
  for (Cluster& c : clusters) chunks.push_back(std::move(c.members));
  return chunks;
}

// Contents are joined by line breaks alone, so a turn that has line breaks of its own is not told
// apart from several turns.
std::string summary_prompt(std::span<const MemoryNode* const> turns) {
  std::string conversation;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) conversation += '\n';
    conversation += turns[i]->content;
  }
  return fill_prompt(kSummaryPrompt, {{"{conversation}", conversation}});
}

std::string fact_extraction_prompt(std::span<const std::string> summaries) {
  return fill_prompt(kFactExtractionPrompt, {{"{summaries}", joined(summaries, "\n---\n")}});
}

// When the extracted object does not parse, the whole reply is used and not just that object, and
// no key facts are given.
CompactionResult parse_compaction_reply(std::string_view reply) {
  if (std::optional<std::string> object = ir::extract_json_object(reply)) {
    auto result = parse_compaction_result_json(*object);
    if (result) return std::move(result).value();
  }
  return CompactionResult{std::string(core::trim_white_space(reply)), {}};
}

// Keeps the first and last turn whole and filters those between. Turns "Hi", a middle one and
// "Bye", with "We do X." as the only kept sentence, give "Hi [...1 turns summarized: We do X....]
// Bye".
CompactionResult fallback_summary(std::span<const MemoryNode* const> turns) {
  std::size_t n = turns.size();
  if (n == 0) return {};
  // With one or two turns there is no middle to filter, so the text is passed on and no key facts
  // are picked.
  if (n <= 2) {
    std::string text = turns[0]->content;
    if (n == 2) text += " " + turns[1]->content;
    return {text, {}};
  }
  CompactionResult result;
  std::vector<std::string> kept;
  for (std::size_t t = 1; t + 1 < n; ++t) {
    for (std::string_view piece : sentence_pieces(turns[t]->content)) {
      if (piece.empty()) continue;
      std::string lower = core::to_lower_case(piece);
      if (!core::contains_any(lower, kImportancePhrases)) continue;
      // The end mark was cut off with the split, so a full stop is put back, even where a question
      // mark stood.
      kept.push_back(std::string(piece) + ".");
      if (core::contains_any(lower, kDecisionWords)) result.key_facts.push_back(kept.back());
    }
  }
  std::string middle = std::to_string(n - 2) + " turns summarized";
  result.summary = turns[0]->content + " [..." + middle +
                   (kept.empty() ? std::string() : ": " + joined(kept, " ")) + "...] " +
                   turns[n - 1]->content;
  return result;
}

std::vector<std::string> extract_commitments(std::string_view text) {
  std::vector<std::string> sentences;
  for (std::string_view piece : sentence_pieces(text)) {
    // Counts bytes, not characters, after trimming: "We agreed" has 9 and is dropped despite its
    // matching word.
    if (piece.size() < 10) continue;
    if (core::contains_any(core::to_lower_case(piece), kCommitmentWords))
      sentences.push_back(std::string(piece) + ".");
  }
  return sentences;
}

void log_compaction(const CompactionStats& s, std::string_view layer) {
  if (s.turns_summarized == 0 && s.redundant_dropped == 0) return;
  // With no tokens before, 1.0 stands for unchanged and avoids a division by zero; 1000 tokens cut
  // to 250 give 0.25, so lower means more compact.
  double ratio = s.tokens_before == 0
                     ? 1.0
                     : static_cast<double>(s.tokens_after) / static_cast<double>(s.tokens_before);
  core::trace_event(core::TraceLevel::info, "kel_memgine::compaction",
                    "conversation compaction completed",
                    {{"layer", layer},
                     {"tokens_before", s.tokens_before},
                     {"tokens_after", s.tokens_after},
                     {"turns_summarized", s.turns_summarized},
                     {"summaries_created", s.summaries_created},
                     {"facts_extracted", s.facts_extracted},
                     {"summaries_promoted", s.summaries_promoted},
                     {"redundant_dropped", s.redundant_dropped},
                     {"compression_ratio", ratio}});
}

}  // namespace kel::memgine
