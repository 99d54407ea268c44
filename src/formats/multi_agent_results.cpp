/*
 * Ties the multi-agent types to the shared JSON codec. A swarm mode comes in from a whole text or
 * from a reader already under way, while the five result types only go out as compact text.
 */
#include "formats/multi_agent_results.h"

namespace kel::formats {

json::ReadResult<SwarmMode> parse_swarm_mode_json(std::string_view text) { return json::read_text<SwarmMode>(text); }

// Starts at the deserializer's current position, so it can take a mode nested inside a larger
// input.
json::ReadStatus read_swarm_mode_json(json::Deserializer& de, SwarmMode& out) {
  return json::Codec<SwarmMode>::read(de, out);
}

std::string write_swarm_result_json(const SwarmResult& result) { return json::write_compact(result); }
std::string write_supervisor_result_json(const SupervisorResult& result) { return json::write_compact(result); }
std::string write_map_reduce_result_json(const MapReduceResult& result) { return json::write_compact(result); }
std::string write_pipeline_result_json(const PipelineResult& result) { return json::write_compact(result); }
std::string write_vote_result_json(const VoteResult& result) { return json::write_compact(result); }

}  // namespace kel::formats
