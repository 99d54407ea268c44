// The supervisor: workers answer in rounds (each round a parallel swarm on the
// round task) and a supervisor agent reviews each round's digest.
//
// The review prompt quotes the task as passed in, the round number and one
// line per usable worker output (answer cut to 300 bytes). A reply whose upper
// case contains "APPROVED" anywhere approves (also inside "DISAPPROVED"): the
// final answer is `extract_approved_summary` of it and no further round runs.
// Otherwise the next round's task is the task with that reply alone appended
// as feedback. After `max_rounds` rounds (none for 0) the run ends unapproved
// with "[max supervision rounds reached] " and the last reply. Only the
// supervisor's own runner error ends the pattern with an error, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/agent_spec.h"
#include "formats/multi_agent_results.h"
#include "multi/agent_runner.h"

namespace kel::multi {

struct SupervisorSpec {
  std::vector<formats::AgentSpec> workers;
  formats::AgentSpec supervisor;
  std::uint32_t max_rounds = 0;
};

async::Task<Result<formats::SupervisorResult, MultiAgentError>> run_supervisor_pattern(
    const std::string& task, const SupervisorSpec& spec, const SharedAgentRunner& runner,
    const AgentContext& context);

// A reply whose upper case starts with "APPROVED" and one of ':', '.', '\n'
// or ' ' gives the rest of the reply, trimmed of Unicode white space; any
// other reply is returned whole and untrimmed.
std::string extract_approved_summary(const std::string& reply);

}  // namespace kel::multi
