/*
 * Defines which JSON keys a proposal, its actions and their preconditions have, and which of them
 * may be absent. The parse and write functions at the end hand over to the shared codec, which
 * works from these field lists. The lists are defined here rather than in the header, so the id
 * generator is included only by this file.
 */
#include "formats/proposal_json.h"

#include "core/ids.h"

namespace kel::json {

const FieldList<ir::Precondition>& RecordTraits<ir::Precondition>::fields() {
  using R = ir::Precondition;
  // Only "key" is required. The member is called `op` because `operator` is a reserved word in
  // C++, but the JSON key keeps the full word.
  static const FieldList<R> list = {
      field<&R::key>("key"),
      field<&R::op>("operator").with_default(),
      field<&R::value>("value").with_default(),
      field<&R::description>("description").with_default(),
  };
  return list;
}

const FieldList<ir::Action>& RecordTraits<ir::Action>::fields() {
  using R = ir::Action;
  // "type" is the one required key. A missing id is made by the callback at read time, because a
  // constant default would give every such action the same id. "tool" and "timeout_ms" need both
  // settings: a key left out on writing must be allowed to be missing on reading. An action with
  // neither therefore writes 10 of its 12 keys.
  static const FieldList<R> list = {
      field<&R::id>("id").with_default([](R& a) { a.id = core::new_action_id(); }),
      field<&R::type>("type"),
      field<&R::tool>("tool").with_default().omitted_when_none(),
      field<&R::parameters>("parameters").with_default(),
      field<&R::preconditions>("preconditions").with_default(),
      field<&R::expected_effects>("expected_effects").with_default(),
      field<&R::state_dependencies>("state_dependencies").with_default(),
      field<&R::idempotent>("idempotent").with_default(),
      field<&R::max_retries>("max_retries").with_default(),
      field<&R::failure_behavior>("failure_behavior").with_default(),
      field<&R::timeout_ms>("timeout_ms").with_default().omitted_when_none(),
      field<&R::metadata>("metadata").with_default(),
  };
  return list;
}

const FieldList<ir::ActionProposal>& RecordTraits<ir::ActionProposal>::fields() {
  using R = ir::ActionProposal;
  // Only "actions" is required. Reading the same text twice without "id" or "timestamp" gives
  // records that differ in them, since both callbacks run anew for each record.
  static const FieldList<R> list = {
      field<&R::id>("id").with_default([](R& p) { p.id = core::new_action_id(); }),
      field<&R::source>("source").with_default(),
      field<&R::actions>("actions"),
      field<&R::timestamp>("timestamp").with_default([](R& p) { p.timestamp = core::now_utc(); }),
      field<&R::context>("context").with_default(),
  };
  return list;
}

}  // namespace kel::json

namespace kel::formats {

json::ReadResult<ir::ActionProposal> parse_action_proposal_json(std::string_view text) {
  return json::read_text<ir::ActionProposal>(text);
}

// Each element goes through the same field list, so elements without an id each draw their own.
json::ReadResult<std::vector<ir::ActionProposal>> parse_action_proposals_json(
    std::string_view text) {
  return json::read_text<std::vector<ir::ActionProposal>>(text);
}

std::string write_action_proposal_json(const ir::ActionProposal& proposal) {
  return json::write_compact(proposal);
}

std::string write_action_json(const ir::Action& action) {
  return json::write_compact(action);
}

std::string write_precondition_json(const ir::Precondition& precondition) {
  return json::write_compact(precondition);
}

}  // namespace kel::formats
