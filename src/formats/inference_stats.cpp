/*
 * Writes model profiles and key-pool figures as JSON text and reads profiles back. The pretty
 * profile writer and the parser form a round trip, so both depend on the same ModelProfile field
 * list.
 */
#include "formats/inference_stats.h"

namespace kel::formats {

std::string write_model_profile_list_json(const std::vector<ModelProfile>& profiles) {
  return json::write_compact(profiles);
}

std::string write_outcome_profiles_json(const std::vector<ModelProfile>& profiles) {
  return json::write_pretty(profiles);
}

json::ReadResult<std::vector<ModelProfile>> parse_outcome_profiles_json(std::string_view text) {
  return json::read_text<std::vector<ModelProfile>>(text);
}

std::string write_key_pool_stats_json(const KeyPoolStats& pools) {
  return json::write_pretty(pools);
}

}  // namespace kel::formats
