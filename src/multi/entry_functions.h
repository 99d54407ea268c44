// The entry functions behind the Python functions run_swarm, run_pipeline,
// run_supervisor, run_map_reduce and run_vote: JSON text in, JSON text out.
//
// Each reads its JSON arguments in a fixed order and stops at the first that
// does not read, with "invalid {argument} JSON: {reader's message}" (the mode:
// "invalid mode '{mode as given}': {message}"); only then does it make the
// call's fresh `AgentContext`, run its pattern with the runner and write the
// result as compact JSON. A pattern failure is "{pattern} error: {display}".
// Agent failures are data inside the result, not failures of the call. The
// context lives for the call alone: nothing the agents write reaches another
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/async.h"
#include "core/result.h"
#include "multi/agent_runner.h"

namespace kel::multi {

// The result JSON, or the text of the first failure.
using EntryResult = Result<std::string, std::string>;

// `mode` is plain text, read as the content of a JSON string naming the mode.
async::Task<EntryResult> run_swarm_json(std::string mode, std::string agents_json, std::string task,
                                        SharedAgentRunner runner,
                                        std::optional<std::string> synthesizer_json);
async::Task<EntryResult> run_pipeline_json(std::string stages_json, std::string task,
                                           SharedAgentRunner runner);
async::Task<EntryResult> run_supervisor_json(std::string workers_json, std::string supervisor_json,
                                             std::string task, std::uint32_t max_rounds,
                                             SharedAgentRunner runner);
// At most five mapper runs are inside the runner at once.
async::Task<EntryResult> run_map_reduce_json(std::string mapper_json, std::string reducer_json,
                                             std::string task, std::string items_json,
                                             SharedAgentRunner runner);
async::Task<EntryResult> run_vote_json(std::string agents_json, std::string task,
                                       SharedAgentRunner runner,
                                       std::optional<std::string> synthesizer_json);

}  // namespace kel::multi
