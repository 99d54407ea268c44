// The text entry points of verification: JSON text in, compact JSON text (or
// a bool) out, for the module functions verify, simulate, optimize,
// equivalent and rank_proposals; and the writer of verification results.
//
// Every argument is parsed before anything is verified, in argument order;
// the first bad one is the error, as "invalid proposal JSON: {}", "invalid
// state JSON: {}", "invalid proposal1 JSON: {}" or "invalid proposal2 JSON:
// {}" around the reader's message with its position (rank_proposals_json
// gives the reader's message alone). There is no other failure. A state text
// must be one JSON object. Tool names are collected into a set.
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "verify/verifier.h"

namespace kel::verify {

// Which members a verification result is written with: all of them, or only
// "issues", "simulated_state" and "valid" (the live runtime's form).
enum class VerificationMembers : std::uint8_t { all, issues_state_and_validity };

// The one writer of verification results: compact JSON, members in ascending
// key order, issues with their severity's name.
std::string write_verification_json(const VerificationResult& result, VerificationMembers members);

// {"conflicts":[[first,second,key],...],"execution_levels":[[ids],...],
//  "issues":[{"action_id","message","severity"},...],"simulated_state":{...},
//  "valid":bool}
Result<std::string> verify_json(std::string_view proposal,
                                std::optional<std::string_view> initial_state,
                                const std::optional<std::vector<std::string>>& tool_names,
                                std::uint64_t max_actions);

// The final state as one compact JSON object, keys ascending.
Result<std::string> simulate_json(std::string_view proposal,
                                  std::optional<std::string_view> initial_state);

// The optimized proposal in the proposal writer's compact form.
Result<std::string> optimize_json(std::string_view proposal);

// Equivalence on the two built-in test states.
Result<bool> equivalent_json(std::string_view first, std::string_view second);

// A JSON array of proposals scored with the ranking budgets (cost weight 0.2
// when none is given) and sorted best first, as a JSON array of scored
// proposals.
Result<std::string> rank_proposals_json(std::string_view candidates,
                                        const std::optional<std::vector<std::string>>& tool_names,
                                        std::optional<double> cost_weight);

}  // namespace kel::verify
