// Memgine: the memory engine of one runtime. It owns the memory graph and
// the bookkeeping that ingestion, retrieval, context building, skills and
// the embedding queue share, its fixed configuration and an optional handle
// to a model (InferenceHandle).
//
// Guarantees:
// - Nothing here fails towards the caller: unknown ids, empty texts and model
//   errors give empty or partial results (a model error re-queues its nodes).
// - Ingestion is deterministic: the same calls in the same order build the
//   same graph, ids and edges.
// - Every table keyed by node index (embeddings, context_included, the
//   embedding queue, labels) forgets a node when it is removed, so a reused
//   slot inherits nothing.
// - Only an engine with a handle queues nodes for embedding.
// - Consolidation never fails: model errors fall back to extractive
//   summaries and facts, embedding errors re-queue their nodes.
// Not synchronised: one caller at a time, under the owner's lock, for a
// whole operation (the asynchronous ones included); GuardedMemgine
// (guarded_memgine.h) is an engine with that lock.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   memgine/guarded_memgine.h
//   memgine/inference_engine_handle.h
//   memgine/memgine.h
//   memgine/memory_file.h
//   memgine/skill_learning.h
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "core/time.h"
#include "formats/consolidation_report.h"
#include "formats/skill_records.h"
#include "formats/trace_event.h"
#include "memgine/compaction.h"
#include "memgine/inference_handle.h"
#include "memgine/memgine_config.h"
#include "memgine/memory_graph.h"
#include "memgine/node_text_cache.h"

namespace kel::json {
class Writer;
}

namespace kel::memgine {

enum class ContextMode { Full = 0, Fast = 1 };
const char* context_mode_name(ContextMode mode);

struct DomainOutcomes {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::optional<core::Timestamp> last_evolved;
};

struct SkillMatch {
  formats::SkillMeta skill;
  double score = 0.0;
};

// A match as find_skill's JSON lists it: {"code", "description", "match_score", "name",
// "platform", "stats"}.
void write_skill_match(json::Writer& w, const SkillMatch& match);

using NodeRef = std::pair<NodeIndex, const MemoryNode*>;

class Memgine {
 public:
  MemoryGraph graph;
  std::vector<NodeIndex> embed_queue;
  std::set<std::string> stale_ids;
  PooledHashMap<std::string, std::uint64_t> id_counts;
  std::map<std::string, DomainOutcomes> domain_outcomes;
  std::unordered_map<NodeIndex, std::vector<float>> embeddings;
  std::unordered_set<NodeIndex> context_included;
  // Retrieval's words of each node, kept between queries.
  mutable NodeTextCache node_texts;
  MemgineConfig config;
  std::shared_ptr<InferenceHandle> inference;

  // ---- Facts (ingestion.cpp) ----
  // The content type is detected from the value unless the caller knows it already.
  NodeIndex ingest_fact(const std::string& fact_id, std::string key, std::string value,
                        const std::string& source_type, std::string authority, core::Timestamp ts,
                        std::string scope, const std::optional<std::string>& supersedes,
                        std::vector<std::string> depends_on, bool is_constraint,
                        std::optional<ContentType> content_type = std::nullopt);
  // Room for `facts` more facts without growing the graph and id tables on the way.
  void reserve_facts(std::size_t facts);
  // Current facts: live Fact entries of the knowledge list (skill triggers included).
  std::size_t fact_count() const { return graph.current_fact_count(); }
  std::vector<NodeRef> current_facts() const;
  double embedding_coverage() const;
  void queue_for_embedding(NodeIndex index);
  void set_node_content_type(NodeIndex index, std::uint8_t content_type);

  // ---- Lifecycle (memgine.cpp) ----
  // Empties the memory; keeps the configuration and the handle.
  void clear_memory();
  // Removes a node with its indexes, layer entries and every table entry keyed by its index.
  std::optional<MemoryNode> remove_node(NodeIndex index);
  // remove_node for every live node of the list, in one walk of the lists; the number removed.
  std::size_t remove_nodes(std::span<const NodeIndex> indices);
  // Vectors dropped with removed nodes, ever: the consolidation report counts them as stale.
  std::uint64_t embeddings_dropped = 0;

  // ---- Context (context_builder.cpp) ----
  // Never flushes the embedding queue.
  std::string build_context(const std::string& query, std::optional<std::uint64_t> window,
                            ContextMode mode);
  std::string build_context_for_window(const std::string& query,
                                       std::optional<std::uint64_t> window) {
    return build_context(query, window, ContextMode::Full);
  }
  // The context of a request that carries no earlier context (a grounded call sends it as the
  // one system message beside the prompt): Full mode, with the facts that earlier contexts
  // listed, and remembering none. `room` is what the model's window leaves beside the prompt
  // and the answer (none when the window is unknown); the budget is that, never more than the
  // default budget, and with no room at all the context is empty.
  std::string build_grounding_context(const std::string& query, std::optional<std::uint64_t> room);
  // build_grounding_context after embedding the queued nodes when a handle is set.
  async::Task<std::string> build_grounding_context_async(std::string query,
                                                         std::optional<std::uint64_t> room);

  // ---- Skills (skills.cpp) ----
  NodeIndex ingest_skill(std::string name, std::string code, std::string platform,
                         formats::SkillTrigger trigger, std::string description,
                         const std::optional<std::string>& supersedes);
  NodeIndex ingest_skill_full(std::string name, std::string code, std::string platform,
                              formats::SkillTrigger trigger, std::string description,
                              formats::SkillScope scope, std::string when_to_apply,
                              const std::optional<std::string>& supersedes);
  std::vector<NodeIndex> ingest_distilled_skills(
      const std::vector<formats::DistilledSkill>& skills);
  // Every global skill, then at most max_results minus their number of domain skills, best first.
  std::vector<SkillMatch> find_skill(const std::string& persona, const std::string& url,
                                     const std::string& task, std::uint64_t max_results) const;
  std::optional<formats::SkillStats> report_outcome(const std::string& skill_name, bool failed);
  // The readable Skill nodes' records in node order; with a domain, only the global skills and
  // those of that domain.
  std::vector<formats::SkillMeta> list_skills(const std::optional<std::string>& domain) const;
  std::vector<std::string> domains_needing_evolution(double threshold) const;
  void mark_domain_evolved(const std::string& domain);

  // ---- Embedding queue (embedding_queue.cpp) ----
  // Embeds every queued node in one request; the number of vectors stored.
  async::Task<std::size_t> embed_pending();

  // ---- Skill learning (skill_learning.cpp) ----
  // Skills from the trace's successes, then from its failures; stores nothing.
  async::Task<std::vector<formats::DistilledSkill>> distill_skills(
      std::vector<formats::TraceEvent> events);
  // Skills for the domain from the trace's failures; stores them and resets
  // the domain's counters when any came back.
  async::Task<std::vector<formats::DistilledSkill>> evolve_skills(
      std::vector<formats::TraceEvent> events, std::string domain);

  // ---- Consolidation (consolidation.cpp, compaction_phase.cpp) ----
  // One consolidation pass: expiry, old versions, the conversation layer,
  // stale vectors, the embedding flush, skill evolution and the totals.
  async::Task<formats::ConsolidationReport> consolidate();
  // Removes every node whose expiry is not later than `now`.
  void prune_expired(core::Timestamp now);
  // Removes out-of-date versions more than `max_depth` behind a current one,
  // and those whose newer version is gone; the number removed.
  std::uint64_t gc_superseded(std::uint64_t max_depth);
  // Drops, summarises and promotes conversation nodes when the layer is over its share.
  async::Task<CompactionStats> compact_conversation();
  // Removes the nodes, then rebuilds the Next chain over every timed Turn and Summary.
  void remove_nodes_and_relink(std::span<const NodeIndex> indices);
  // min(0.2 * max(edges - 2, 0), 0.5) over the node's edges of every kind.
  float degree_score(NodeIndex index) const;
  // The live nodes of the layer's list, in list order.
  std::vector<NodeRef> layer_nodes(MemoryLayer layer) const;

 private:
  async::Task<std::vector<formats::DistilledSkill>> skills_from_model(std::string prompt);
  std::uint64_t conversation_tokens() const;
  async::Task<void> summarize_chunks(std::vector<NodeIndex> selected, CompactionStats& stats);
  async::Task<void> promote_summaries(CompactionStats& stats);
  void forget_node_tables(NodeIndex index);
};

Memgine memgine_new(std::optional<MemgineConfig> config = std::nullopt);
Memgine with_inference_engine(Memgine engine, std::shared_ptr<InferenceHandle> handle);

// The content's byte length divided by 4, at least 1.
std::uint64_t estimate_tokens(const MemoryNode& node);

// The SkillMeta of a Skill or RetiredSkill node whose content reads as one.
std::optional<formats::SkillMeta> skill_meta_from_node(const MemoryNode& node);

// The importance of a turn's text: 0.15 per marker phrase (at most 0.5),
// plus 0.1 each for a "?", a digit and more than 20 words.
float text_importance(std::string_view text);
// Whether the dot product with one of the fact vectors exceeds the threshold.
bool has_near_duplicate(std::span<const float> embedding,
                        std::span<const std::span<const float>> facts, float threshold);

// ---- Retrieval (retrieval.cpp) ----
// The ranked facts of a query as a compact JSON array of {"body", "confidence", "subject"}, at
// most k: the retrieval candidates and the nodes that graph scoring (seeded with the retrieval
// scores, damping 0.5) reaches from them, each with the larger of its two scores, best first
// and ties in node order.
std::string query_facts_json(const Memgine& memgine, const std::string& query, std::uint64_t k);

}  // namespace kel::memgine
