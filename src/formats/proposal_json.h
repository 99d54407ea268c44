// JSON form of proposals: ActionProposal, Action, Precondition, ActionType
// and FailureBehavior, read by the shared codec and written compactly.
//
// Reading: an absent "id" draws a fresh action id, an absent "timestamp" is
// the current UTC time, every other absent field takes its documented default;
// only "tool" and "timeout_ms" accept null. Writing: fields in declaration
// order, "tool" and "timeout_ms" left out when absent, everything else always
// written; the timestamp in RFC 3339 UTC. Reading what was written gives the
// same record back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/time_codec.h"
#include "ir/actions.h"

namespace kel::json {

template <>
struct EnumTraits<ir::ActionType> {
  static constexpr std::string_view name = "ActionType";
  static constexpr std::size_t enumerators = 0 KEL_ACTION_TYPES(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_ACTION_TYPES(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<ir::FailureBehavior> {
  static constexpr std::string_view name = "FailureBehavior";
  static constexpr std::size_t enumerators = 0 KEL_FAILURE_BEHAVIORS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_FAILURE_BEHAVIORS(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<ir::Precondition> {
  static constexpr std::string_view name = "Precondition";
  static const FieldList<ir::Precondition>& fields();
};

template <>
struct RecordTraits<ir::Action> {
  static constexpr std::string_view name = "Action";
  static const FieldList<ir::Action>& fields();
};

template <>
struct RecordTraits<ir::ActionProposal> {
  static constexpr std::string_view name = "ActionProposal";
  static const FieldList<ir::ActionProposal>& fields();
};

}  // namespace kel::json

namespace kel::formats {

// A whole text holding one proposal, or one array of proposals.
json::ReadResult<ir::ActionProposal> parse_action_proposal_json(std::string_view text);
json::ReadResult<std::vector<ir::ActionProposal>> parse_action_proposals_json(
    std::string_view text);

std::string write_action_proposal_json(const ir::ActionProposal& proposal);
std::string write_action_json(const ir::Action& action);
std::string write_precondition_json(const ir::Precondition& precondition);

}  // namespace kel::formats
