/*
 * Named read and write functions for the outcome record, its parts and its two enums. Each reader
 * hands the caller's deserializer and `out` to the Codec of its type and returns that status
 * unchanged; each writer returns compact JSON text. The keys and names come from the traits in the
 * header.
 */
#include "formats/agent_outcome.h"

namespace kel::formats {

// What `out` holds after a failed read is up to the codec, so check the status before using it.
json::ReadStatus read_agent_outcome_json(json::Deserializer& de, AgentOutcome& out) {
  return json::Codec<AgentOutcome>::read(de, out);
}
json::ReadStatus read_evidence_json(json::Deserializer& de, Evidence& out) {
  return json::Codec<Evidence>::read(de, out);
}
json::ReadStatus read_outcome_metrics_json(json::Deserializer& de, OutcomeMetrics& out) {
  return json::Codec<OutcomeMetrics>::read(de, out);
}
json::ReadStatus read_outcome_status_json(json::Deserializer& de, OutcomeStatus& out) {
  return json::Codec<OutcomeStatus>::read(de, out);
}
json::ReadStatus read_evidence_kind_json(json::Deserializer& de, EvidenceKind& out) {
  return json::Codec<EvidenceKind>::read(de, out);
}

std::string write_agent_outcome_json(const AgentOutcome& outcome) { return json::write_compact(outcome); }
std::string write_evidence_json(const Evidence& evidence) { return json::write_compact(evidence); }
std::string write_outcome_metrics_json(const OutcomeMetrics& metrics) { return json::write_compact(metrics); }
std::string write_outcome_status_json(OutcomeStatus status) { return json::write_compact(status); }
std::string write_evidence_kind_json(EvidenceKind kind) { return json::write_compact(kind); }

}  // namespace kel::formats
