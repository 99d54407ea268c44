/*
 * Parses JSON text into proposals and states, passes them to verification, simulation,
 * optimisation or ranking, and writes the outcome as compact JSON. Each entry point parses all its
 * arguments first and returns at the first failure, so the later work only gets parsed values. The
 * helpers at the top add the argument's label to a parse error and keep an absent argument
 * distinct from an empty one.
 */
#include "verify/verify_json.h"

#include "core/json/reader.h"
#include "formats/proposal_json.h"
#include "verify/scoring.h"
#include "verify/simulation.h"
#include "verify/verifier.h"

namespace kel::verify {
namespace {

Result<ir::ActionProposal> read_proposal(std::string_view text, std::string_view label) {
  auto proposal = formats::parse_action_proposal_json(text);
  if (!proposal)
    return Err("invalid " + std::string(label) + " JSON: " + proposal.error().display());
  return std::move(proposal).value();
}

// There are two layers: the Result fails on bad text, while an empty optional inside a success
// means that no state was given.
Result<std::optional<ir::Map>> read_state(std::optional<std::string_view> text) {
  if (!text) return std::optional<ir::Map>{};
  auto state = json::read_text<ir::Map>(*text);
  if (!state) return Err("invalid state JSON: " + state.error().display());
  return std::optional<ir::Map>(std::move(state).value());
}

// None stays none and an empty list becomes an empty set. The difference matters: the verifier
// skips its registration test for the first and reports every named tool for the second.
std::optional<ToolNames> name_set(const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  return ToolNames(names->begin(), names->end());
}

void write_state(json::Writer& w, const ir::Map& state) {
  w.begin_object();
  for (const auto& [key, value] : state) w.key(key).value(value);
  w.end_object();
}

}  // namespace

std::string write_verification_json(const VerificationResult& r, VerificationMembers members) {
  json::Writer w;
  w.begin_object();
  // The ascending key order comes from the order of these calls, so a new member must be inserted
  // at its sorted place. The two optional members sort before "issues" and can be left out as one
  // block.
  if (members == VerificationMembers::all) {
    w.key("conflicts").begin_array();
    for (const WriteConflict& c : r.conflicts) {
      w.begin_array().string(c.first_writer).string(c.second_writer).string(c.key).end_array();
    }
    w.end_array().key("execution_levels").begin_array();
    for (const std::vector<std::string>& level : r.execution_levels) {
      w.begin_array();
      for (const std::string& id : level) w.string(id);
      w.end_array();
    }
    w.end_array();
  }
  w.key("issues").begin_array();
  for (const VerificationIssue& i : r.issues) {
    // The same hand-kept order applies inside an issue: action_id, message, severity.
    w.begin_object().key("action_id").string(i.action_id).key("message").string(i.message);
    w.key("severity").string(severity_name(i.severity)).end_object();
  }
  w.end_array().key("simulated_state");
  write_state(w, r.simulated_state);
  w.key("valid").boolean(r.valid).end_object();
  return w.take();
}

Result<std::string> verify_json(std::string_view proposal_text,
                                std::optional<std::string_view> state_text,
                                const std::optional<std::vector<std::string>>& tool_names,
                                std::uint64_t max_actions) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return Err(std::move(proposal).error());
  auto state = read_state(state_text);
  if (!state) return Err(std::move(state).error());
  return write_verification_json(
      verify_with_simulation(*proposal, *state, name_set(tool_names), max_actions),
      VerificationMembers::all);
}

Result<std::string> simulate_json(std::string_view proposal_text,
                                  std::optional<std::string_view> state_text) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return Err(std::move(proposal).error());
  auto state = read_state(state_text);
  if (!state) return Err(std::move(state).error());
  json::Writer w;
  write_state(w, simulate_proposal(*proposal, *state));
  return w.take();
}

Result<std::string> optimize_json(std::string_view proposal_text) {
  auto proposal = read_proposal(proposal_text, "proposal");
  if (!proposal) return Err(std::move(proposal).error());
  return formats::write_action_proposal_json(optimize_proposal(*proposal));
}

Result<bool> equivalent_json(std::string_view first_text, std::string_view second_text) {
  // The labels differ so that the error tells which of the two texts was bad.
  auto first = read_proposal(first_text, "proposal1");
  if (!first) return Err(std::move(first).error());
  auto second = read_proposal(second_text, "proposal2");
  if (!second) return Err(std::move(second).error());
  return proposals_equivalent(*first, *second, std::nullopt);
}

Result<std::string> rank_proposals_json(std::string_view candidates_text,
                                        const std::optional<std::vector<std::string>>& tool_names,
                                        std::optional<double> cost_weight) {
  auto candidates = formats::parse_action_proposals_json(candidates_text);
  if (!candidates) return Err(candidates.error().display());
  ScoringConfig config;
  // The fallback repeats the default in ScoringConfig, so the two need changing together. The
  // other weights and budgets keep their defaults.
  config.cost_weight = cost_weight.value_or(0.2);
  std::string out = "[";
  for (const ScoredProposal& s :
       rank_proposals_by_score(config, *candidates, std::nullopt, name_set(tool_names))) {
    // out holds just the opening bracket until the first candidate is written, so its length tells
    // whether a comma is due. No candidates give "[]".
    if (out.size() > 1) out.push_back(',');
    out += write_scored_proposal_json(s);
  }
  out.push_back(']');
  return out;
}

}  // namespace kel::verify
