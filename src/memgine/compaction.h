// Compaction building blocks: the pure operations behind compacting the
// conversation layer (the phase itself is Memgine::compact_conversation).
//
// - `cluster_for_compaction` groups turns into chunks: turns with vectors
//   join the earliest best cluster whose centroid's dot product beats the
//   threshold (a running-mean centroid), turns without one join the newest
//   cluster; no chunk exceeds `max_size` (0 counts as 1).
// - `summary_prompt` / `fact_extraction_prompt` are the two model prompts,
//   `parse_compaction_reply` reads a reply (a CompactionResult, else the
//   trimmed reply as the summary), `fallback_summary` summarises without a
//   model and `extract_commitments` picks commitment sentences.
// - `log_compaction` emits "conversation compaction completed" (target
//   kel_memgine::compaction) when anything was summarised or dropped.
// Thread safety: pure, except the event of `log_compaction`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"
#include "memgine/memory_graph.h"

namespace kel::memgine {

// A model's compaction reply; both keys required (object or array form).
struct CompactionResult {
  std::string summary;
  std::vector<std::string> key_facts;
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

struct CompactionStats {
  std::uint64_t turns_summarized = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t facts_extracted = 0;
  std::uint64_t summaries_promoted = 0;
  std::uint64_t redundant_dropped = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
};

// A turn to group; an empty vector stands for none.
struct CompactionItem {
  NodeIndex index;
  std::span<const float> vector;
};

std::vector<std::vector<NodeIndex>> cluster_for_compaction(std::span<const CompactionItem> items,
                                                           float threshold, std::uint64_t max_size);

std::string summary_prompt(std::span<const MemoryNode* const> turns);
std::string fact_extraction_prompt(std::span<const std::string> summaries);
CompactionResult parse_compaction_reply(std::string_view reply);
CompactionResult fallback_summary(std::span<const MemoryNode* const> turns);
std::vector<std::string> extract_commitments(std::string_view text);
void log_compaction(const CompactionStats& stats, std::string_view layer);

inline constexpr double kCompactionTemperature = 0.2;

}  // namespace kel::memgine

template <>
struct kel::json::RecordTraits<kel::memgine::CompactionResult> {
  using R = kel::memgine::CompactionResult;
  static constexpr std::string_view name = "CompactionResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::summary>("summary"),
                                      field<&R::key_facts>("key_facts")};
    return list;
  }
};

namespace kel::memgine {

inline constexpr auto parse_compaction_result_json = formats::parse_record<CompactionResult>;

}  // namespace kel::memgine
