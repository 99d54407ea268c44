// ConsolidationReport: what one consolidation of memory did, as the
// `consolidate` method returns it and as the "memory.consolidate" tool
// reports it. Only written, never read.
//
// The text writer puts the thirteen keys in declaration order; the value
// writer builds a generic value, whose keys then come out sorted. A
// coverage that is not finite is written as null by both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"

namespace kel::formats {

struct ConsolidationReport {
  std::uint64_t expired_pruned = 0;
  std::uint64_t superseded_gc = 0;
  std::uint64_t stale_embeddings_removed = 0;
  std::uint64_t nodes_embedded = 0;
  std::vector<std::string> domains_evolved;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double embedding_coverage = 0;
  std::uint64_t trajectory_insights = 0;
  std::uint64_t model_insights = 0;
  std::uint64_t turns_compacted = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t conv_facts_extracted = 0;
};

}  // namespace kel::formats

template <>
struct kel::json::RecordTraits<kel::formats::ConsolidationReport> {
  using R = kel::formats::ConsolidationReport;
  static constexpr std::string_view name = "ConsolidationReport";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::expired_pruned>("expired_pruned"),
        field<&R::superseded_gc>("superseded_gc"),
        field<&R::stale_embeddings_removed>("stale_embeddings_removed"),
        field<&R::nodes_embedded>("nodes_embedded"),
        field<&R::domains_evolved>("domains_evolved"),
        field<&R::total_nodes>("total_nodes"),
        field<&R::total_edges>("total_edges"),
        field<&R::embedding_coverage>("embedding_coverage"),
        field<&R::trajectory_insights>("trajectory_insights"),
        field<&R::model_insights>("model_insights"),
        field<&R::turns_compacted>("turns_compacted"),
        field<&R::summaries_created>("summaries_created"),
        field<&R::conv_facts_extracted>("conv_facts_extracted"),
    };
    return list;
  }
};

namespace kel::formats {

inline constexpr auto write_consolidation_report_json = write_record<ConsolidationReport>;
inline constexpr auto consolidation_report_to_value = record_to_value<ConsolidationReport>;

}  // namespace kel::formats
