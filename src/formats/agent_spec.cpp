/*
 * Reads agent specs, singly or as a list, from text or a running deserializer, and writes a single
 * spec as compact JSON.
 */
#include "formats/agent_spec.h"

namespace kel::formats {

json::ReadResult<AgentSpec> parse_agent_spec_json(std::string_view text) { return json::read_text<AgentSpec>(text); }

// Only the type differs from the single form, so each element follows AgentSpec's field rules.
json::ReadResult<std::vector<AgentSpec>> parse_agent_specs_json(std::string_view text) {
  return json::read_text<std::vector<AgentSpec>>(text);
}

json::ReadStatus read_agent_spec_json(json::Deserializer& de, AgentSpec& out) {
  return json::Codec<AgentSpec>::read(de, out);
}

json::ReadStatus read_agent_spec_list(json::Deserializer& de, std::vector<AgentSpec>& out) {
  return json::Codec<std::vector<AgentSpec>>::read(de, out);
}

std::string write_agent_spec_json(const AgentSpec& spec) { return json::write_compact(spec); }

}  // namespace kel::formats
