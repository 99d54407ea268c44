// AgentOutcome: how an agent run ended, as the agent runner reports it
// inside its `AgentOutput`: a status, a summary, the evidence for it, the
// run's counters and the time of the outcome.
//
// Every member is required but an `Evidence`'s "data" (any JSON value;
// null or missing gives none, and the array form must still hold its
// place). `OutcomeStatus` and `EvidenceKind` are names, read as a string or
// as a one-key object whose value is null. The timestamp is RFC 3339 text,
// held in UTC. Unknown keys are skipped.
//
// Writers put every key in declaration order; an absent "data" is written
// as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/time_codec.h"
#include "core/time.h"
#include "formats/record_io.h"

namespace kel::formats {

#define KEL_OUTCOME_STATUSES(ROW)         \
  ROW(success, "success")                 \
  ROW(partial_success, "partial_success") \
  ROW(give_up, "give_up")                 \
  ROW(timeout, "timeout")                 \
  ROW(failure, "failure")                 \
  ROW(done, "done")
enum class OutcomeStatus { KEL_OUTCOME_STATUSES(KEL_ENUMERATOR) };

#define KEL_EVIDENCE_KINDS(ROW)                       \
  ROW(self_assessment, "self_assessment")             \
  ROW(tool_result, "tool_result")                     \
  ROW(state_change, "state_change")                   \
  ROW(external_verification, "external_verification") \
  ROW(stop_reason, "stop_reason")                     \
  ROW(evaluator, "evaluator")
enum class EvidenceKind { KEL_EVIDENCE_KINDS(KEL_ENUMERATOR) };

struct Evidence {
  EvidenceKind kind = EvidenceKind::self_assessment;
  std::string description;
  std::optional<json::Value> data;
};

struct OutcomeMetrics {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  double duration_ms = 0;
  std::uint32_t retries = 0;
  std::uint32_t actions_succeeded = 0;
  std::uint32_t actions_failed = 0;
};

struct AgentOutcome {
  OutcomeStatus status = OutcomeStatus::success;
  std::string summary;
  std::vector<Evidence> evidence;
  OutcomeMetrics metrics;
  core::Timestamp timestamp;
};

}  // namespace kel::formats

namespace kel::json {

template <>
struct EnumTraits<formats::OutcomeStatus> {
  static constexpr std::string_view name = "OutcomeStatus";
  static constexpr std::size_t enumerators = 0 KEL_OUTCOME_STATUSES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_OUTCOME_STATUSES(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::EvidenceKind> {
  static constexpr std::string_view name = "EvidenceKind";
  static constexpr std::size_t enumerators = 0 KEL_EVIDENCE_KINDS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_EVIDENCE_KINDS(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::Evidence> {
  using R = formats::Evidence;
  static constexpr std::string_view name = "Evidence";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::kind>("kind"), field<&R::description>("description"), field<&R::data>("data")};
    return list;
  }
};

template <>
struct RecordTraits<formats::OutcomeMetrics> {
  using R = formats::OutcomeMetrics;
  static constexpr std::string_view name = "OutcomeMetrics";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::turns>("turns"),
        field<&R::tool_calls>("tool_calls"),
        field<&R::duration_ms>("duration_ms"),
        field<&R::retries>("retries"),
        field<&R::actions_succeeded>("actions_succeeded"),
        field<&R::actions_failed>("actions_failed"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::AgentOutcome> {
  using R = formats::AgentOutcome;
  static constexpr std::string_view name = "AgentOutcome";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::status>("status"),       field<&R::summary>("summary"),
        field<&R::evidence>("evidence"),   field<&R::metrics>("metrics"),
        field<&R::timestamp>("timestamp"),
    };
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

inline constexpr auto read_agent_outcome_json = read_record<AgentOutcome>;
inline constexpr auto read_evidence_json = read_record<Evidence>;
inline constexpr auto read_evidence_list = read_record<std::vector<Evidence>>;
inline constexpr auto read_outcome_metrics_json = read_record<OutcomeMetrics>;
inline constexpr auto read_outcome_status_json = read_record<OutcomeStatus>;
inline constexpr auto read_evidence_kind_json = read_record<EvidenceKind>;

inline constexpr auto write_agent_outcome_json = write_record<AgentOutcome>;
inline constexpr auto write_evidence_json = write_record<Evidence>;
inline constexpr auto write_outcome_metrics_json = write_record<OutcomeMetrics>;
inline constexpr auto write_outcome_status_json = write_record<OutcomeStatus>;
inline constexpr auto write_evidence_kind_json = write_record<EvidenceKind>;

}  // namespace kel::formats
