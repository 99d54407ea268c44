/*
 * Reads an agent output either from a whole text or through a deserializer the caller already has,
 * and writes it and its token counts as compact JSON.
 */
#include "formats/agent_output.h"

namespace kel::formats {

json::ReadResult<AgentOutput> parse_agent_output_json(std::string_view text) {
  return json::read_text<AgentOutput>(text);
}

json::ReadStatus read_agent_output_json(json::Deserializer& de, AgentOutput& out) {
  return json::Codec<AgentOutput>::read(de, out);
}

// Token counts are read only through a deserializer here.
json::ReadStatus read_token_accounting_json(json::Deserializer& de, TokenAccounting& out) {
  return json::Codec<TokenAccounting>::read(de, out);
}

std::string write_agent_output_json(const AgentOutput& output) { return json::write_compact(output); }

std::string write_token_accounting_json(const TokenAccounting& tokens) { return json::write_compact(tokens); }

}  // namespace kel::formats
