// The compaction phase of a consolidation: keeps the conversation layer near
// its share of the default budget. From the soft threshold on it drops old
// turns already known as facts (by vector), summarises the least important
// old turns chunk by chunk into Summary nodes and extracted facts, and when
// the layer had reached the hard threshold turns every summary into facts.
// The newest `recent_turns_kept` turns are never touched. Summaries and
// facts come from the model when a handle is set and answers; otherwise the
// extractive fallbacks stand in. Removed turns leave no table entries.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/unicode.h"
#include "ir/vector_ops.h"
#include "memgine/compaction_terms.h"
#include "memgine/memgine.h"
#include "memgine/skill_learning.h"

namespace kel::memgine {

namespace {

// The bound is strict: a turn counts as already known only when its dot product with some current
// fact is above 0.85.
constexpr float kRedundancyThreshold = 0.85f;
constexpr float kChunkSimilarity = 0.65f;
constexpr float kSelectBelow = 0.3f;

// The negated comparison also catches NaN, and a zero result makes compact_conversation return
// before it divides by the budget. A product of 2^64 or more is clamped because casting it to the
// integer type would be undefined.
std::uint64_t conversation_budget(const MemgineConfig& config) {
  double product = static_cast<double>(config.default_budget) * config.conversation_fraction;
  if (!(product > 0.0)) return 0;
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

bool is_conversation_kind(NodeKind kind) {
  return kind == NodeKind::Turn || kind == NodeKind::Summary;
}

// Turn and Summary nodes of the conversation list, oldest first (untimed first, then list order).
std::vector<NodeRef> conversation_records(const Memgine& m) {
  std::vector<NodeRef> records;
  for (const NodeRef& r : m.layer_nodes(kConversationLayer))
    if (is_conversation_kind(r.second->kind)) records.push_back(r);
  // Stability keeps records with equal times in list order; compact_conversation relies on the
  // oldest-first result to tell old turns from recent ones.
  std::stable_sort(records.begin(), records.end(), [](const NodeRef& a, const NodeRef& b) {
    return a.second->created_at < b.second->created_at;  // none orders first
  });
  return records;
}

// The position counts within one batch of facts: source "conv", second 1700000000 and position 2
// give "compacted:conv:1700000000:2".
std::string compacted_fact_id(const char* source, core::Timestamp time, std::size_t position) {
  return std::string("compacted:") + source + ":" + std::to_string(time.seconds) + ":" +
         std::to_string(position);
}

// The two times can differ: facts from a chunk carry the chunk's start time in their id but are
// ingested with the moment of extraction.
void ingest_extracted_facts(Memgine& m, const std::vector<std::string>& facts, const char* source,
                            core::Timestamp id_time, core::Timestamp ts) {
  for (std::size_t i = 0; i < facts.size(); ++i)
    m.ingest_fact(compacted_fact_id(source, id_time, i), "conversation_extract", facts[i],
                  "compaction", "derived", ts, "global", std::nullopt, {}, false);
}

// Kind and layer make the node one of the conversation_records, so later token counts include it,
// and its time decides where remove_nodes_and_relink places it in the Next chain.
MemoryNode summary_node(std::string summary, core::Timestamp time) {
  MemoryNode n;
  n.key = "summary";
  n.content = std::move(summary);
  n.scope = "global";
  n.authority = "derived";
  n.created_at = time;
  n.kind = NodeKind::Summary;
  n.content_type = ContentType::natural_language();
  n.layer = kConversationLayer;
  return n;
}

}  // namespace

// Each phrase counts once however often it occurs, and as a substring, so "planet" matches "plan".
// "We decided the budget is 500?" has two phrases (0.3), a question mark and a digit (0.1 each),
// which makes 0.5.
float text_importance(std::string_view text) {
  std::string lower = core::to_lower_case(text);
  std::size_t k = std::count_if(kImportancePhrases.begin(), kImportancePhrases.end(),
                                [&](std::string_view p) { return lower.find(p) != lower.npos; });
  // Four phrases would reach 0.6 and are capped at 0.5, so phrases alone cannot outweigh
  // everything else.
  float score = std::min(0.15f * static_cast<float>(k), 0.5f);
  if (text.find('?') != text.npos) score += 0.1f;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    score += 0.1f;
  if (core::split_white_space(text).size() > 20) score += 0.1f;
  return std::min(score, 1.0f);
}

// The dot product is taken as it is, so the threshold acts as a cosine bound only for vectors of
// unit length. A turn without a vector is never a duplicate.
bool has_near_duplicate(std::span<const float> embedding,
                        std::span<const std::span<const float>> facts, float threshold) {
  if (embedding.empty()) return false;
  return std::any_of(facts.begin(), facts.end(), [&](std::span<const float> fact) {
    return ir::dot_product(embedding, fact) > threshold;
  });
}

// A turn inside the Next chain has one edge in and one out, so two edges earn nothing. Four edges
// give 0.2 * 2 = 0.4, enough on their own to keep a turn out of the first selection; from five on
// the cap of 0.5 holds.
float Memgine::degree_score(NodeIndex index) const {
  std::size_t degree = 0;
  graph.for_each_out_edge(index, [&](const EdgeRef&) { ++degree; });
  graph.for_each_in_edge(index, [&](const EdgeRef&) { ++degree; });
  float beyond_chain = degree > 2 ? static_cast<float>(degree - 2) : 0.0f;
  return std::min(0.2f * beyond_chain, 0.5f);
}

std::vector<NodeRef> Memgine::layer_nodes(MemoryLayer layer) const {
  std::vector<NodeRef> nodes;
  for (NodeIndex i : graph.layer(layer_list_of(layer)))
    if (const MemoryNode* n = graph.node(i)) nodes.emplace_back(i, n);
  return nodes;
}

// Removal comes first so that the scan over all slots finds only survivors. The chain is then
// rebuilt from nothing: if B is removed from A, B, C, the result is A to C. Nodes without a time
// take no part in the chain.
void Memgine::remove_nodes_and_relink(std::span<const NodeIndex> indices) {
  remove_nodes(indices);
  std::vector<std::pair<NodeIndex, core::Timestamp>> chain;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (n && is_conversation_kind(n->kind) && n->created_at) chain.emplace_back(i, *n->created_at);
  }
  std::stable_sort(chain.begin(), chain.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // Old Next edges must go before new ones are added, or this loop would delete the new links as
  // well. Edges of other kinds stay.
  for (EdgeIndex e = 0; e < graph.edge_slot_count(); ++e) {
    std::optional<EdgeRef> edge = graph.edge(e);
    if (edge && edge->edge->kind == EdgeKind::Next) graph.remove_edge(e);
  }
  core::Timestamp now = core::now_utc();
  // Starting at 1 pairs each node with its predecessor, so a chain of none or one adds no edge.
  for (std::size_t k = 1; k < chain.size(); ++k)
    graph.add_edge(chain[k - 1].first, chain[k].first, MemoryEdge{now, 1.0f, EdgeKind::Next});
  graph.set_last_sequence_node(chain.empty() ? std::nullopt
                                             : std::optional<NodeIndex>(chain.back().first));
}

std::uint64_t Memgine::conversation_tokens() const {
  std::uint64_t tokens = 0;
  for (const NodeRef& r : conversation_records(*this)) tokens += estimate_tokens(*r.second);
  return tokens;
}

// The indices are taken by value because the coroutine still needs them after it has been
// suspended.
async::Task<void> Memgine::summarize_chunks(std::vector<NodeIndex> selected,
                                            CompactionStats& stats) {
  std::vector<CompactionItem> items;
  // A turn without a vector still becomes an item, with an empty span, so it is not lost from the
  // selection.
  for (NodeIndex i : selected) {
    auto found = embeddings.find(i);
    items.push_back({i, found == embeddings.end() ? std::span<const float>() : found->second});
  }
  auto chunks = cluster_for_compaction(items, kChunkSimilarity, config.max_chunk_size);
  for (const std::vector<NodeIndex>& chunk : chunks) {
    std::vector<const MemoryNode*> nodes;
    for (NodeIndex i : chunk)
      if (const MemoryNode* n = graph.node(i)) nodes.push_back(n);
    if (nodes.empty()) continue;
    // The summary inherits the time of the chunk's first node and so takes over its place in the
    // conversation order.
    core::Timestamp time = nodes.front()->created_at.value_or(core::now_utc());
    std::optional<CompactionResult> result;
    // The local shared pointer keeps the handle alive across the await, even if the member is
    // replaced meanwhile.
    if (std::shared_ptr<InferenceHandle> handle = inference) {
      auto reply = co_await handle->generate_text(
          memory_generation_request(summary_prompt(nodes), kCompactionTemperature));
      if (reply) result = parse_compaction_reply(*reply);
    }
    // The fallback covers a missing handle or a failed call. A reply that arrived is used as
    // parsed, and if its summary is empty no node is added.
    if (!result) result = fallback_summary(nodes);
    if (!result->summary.empty()) {
      queue_for_embedding(graph.add_node(summary_node(std::move(result->summary), time)));
      ++stats.summaries_created;
    }
    ingest_extracted_facts(*this, result->key_facts, "conv", time, core::now_utc());
    stats.facts_extracted += result->key_facts.size();
    stats.turns_summarized += chunk.size();
  }
  // Removal waits until all chunks are done because their prompts read the turns' content. One
  // call also rebuilds the chain once, with the new summaries in it.
  remove_nodes_and_relink(selected);
}

// Takes in the summaries that summarize_chunks has just added as well as older ones. Indices and
// texts are copied out before the await and the removal.
async::Task<void> Memgine::promote_summaries(CompactionStats& stats) {
  std::vector<NodeIndex> indices;
  std::vector<std::string> texts;
  for (const NodeRef& r : layer_nodes(kConversationLayer)) {
    if (r.second->kind != NodeKind::Summary) continue;
    indices.push_back(r.first);
    texts.push_back(r.second->content);
  }
  if (indices.empty()) co_return;
  std::optional<std::vector<std::string>> facts;
  if (std::shared_ptr<InferenceHandle> handle = inference) {
    auto reply = co_await handle->generate_text(
        memory_generation_request(fact_extraction_prompt(texts), kCompactionTemperature));
    if (reply) facts = parse_compaction_reply(*reply).key_facts;
  }
  // An answered request with no facts leaves an empty list, not an unset one, so the
  // sentence-picking fallback does not run then.
  if (!facts) {
    facts.emplace();
    for (const std::string& text : texts)
      for (std::string& sentence : extract_commitments(text)) facts->push_back(std::move(sentence));
  }
  core::Timestamp now = core::now_utc();
  ingest_extracted_facts(*this, *facts, "summary", now, now);
  stats.facts_extracted += facts->size();
  remove_nodes_and_relink(indices);
  stats.summaries_promoted = indices.size();
}

async::Task<CompactionStats> Memgine::compact_conversation() {
  CompactionStats stats;
  std::uint64_t budget = conversation_budget(config);
  if (budget == 0) co_return stats;
  std::vector<NodeIndex> turns;
  for (const NodeRef& r : conversation_records(*this)) {
    stats.tokens_before += estimate_tokens(*r.second);
    if (r.second->kind == NodeKind::Turn) turns.push_back(r.first);
  }
  // Measured before anything is removed and kept for the hard threshold test at the end: with 950
  // tokens against a budget of 1000 it stays 0.95 whatever the steps between achieve.
  const double ratio = static_cast<double>(stats.tokens_before) / static_cast<double>(budget);
  if (ratio < config.soft_threshold) {
    stats.tokens_after = stats.tokens_before;
    co_return stats;
  }
  // Turns without vectors are embedded first, since the duplicate test passes over them and
  // clustering would get empty spans.
  if (inference) {
    std::size_t queued = 0;
    for (NodeIndex t : turns)
      if (!embeddings.contains(t)) embed_queue.push_back(t), ++queued;
    if (queued > 0) co_await embed_pending();
  }
  // These spans view the stored vectors, so they are used only in the loop below, before the first
  // removal.
  std::vector<std::span<const float>> fact_vectors;
  for (const NodeRef& f : current_facts())
    if (auto found = embeddings.find(f.first); found != embeddings.end())
      fact_vectors.push_back(found->second);

  // The comparison guards the unsigned subtraction: 5 turns with 8 to keep would wrap around
  // instead of giving 0.
  std::size_t old_count = turns.size() > config.recent_turns_kept
                              ? turns.size() - static_cast<std::size_t>(config.recent_turns_kept)
                              : 0;
  std::vector<NodeIndex> redundant;
  std::vector<std::pair<NodeIndex, float>> scored;
  // Only collects: removing a turn here would relink the chain and change the degrees of turns not
  // yet scored.
  for (std::size_t k = 0; k < old_count; ++k) {
    NodeIndex t = turns[k];
    auto vector = embeddings.find(t);
    if (vector != embeddings.end() &&
        has_near_duplicate(vector->second, fact_vectors, kRedundancyThreshold)) {
      redundant.push_back(t);
      continue;
    }
    const MemoryNode* n = graph.node(t);
    scored.emplace_back(t, (n ? text_importance(n->content) : 0.0f) + degree_score(t));
  }
  if (!redundant.empty()) {
    stats.redundant_dropped = redundant.size();
    remove_nodes_and_relink(redundant);
  }
  std::vector<NodeIndex> selected;
  for (const auto& [index, importance] : scored)
    if (importance < kSelectBelow) selected.push_back(index);
  if (!selected.empty() || !redundant.empty()) {
    double recount = static_cast<double>(conversation_tokens()) / static_cast<double>(budget);
    // Reached with an empty selection only when redundant turns were dropped. If the layer is
    // still at the soft threshold, the less important half is taken: of 5 scored turns 2 are
    // chosen, of 1 none.
    if (recount >= config.soft_threshold && selected.empty()) {
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      for (std::size_t k = 0; k < scored.size() / 2; ++k) selected.push_back(scored[k].first);
    }
    if (!selected.empty()) co_await summarize_chunks(std::move(selected), stats);
  }
  if (inference) co_await embed_pending();
  // Uses the ratio from the start, so summaries are promoted even if the steps above brought the
  // layer below the hard threshold.
  if (ratio >= config.hard_threshold) co_await promote_summaries(stats);
  stats.tokens_after = conversation_tokens();
  log_compaction(stats, "semantic");
  co_return stats;
}

}  // namespace kel::memgine
