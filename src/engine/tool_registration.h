// Tool and policy registration, the registered tool names, and the replanning
// settings of a runtime.
//
// Registering a schema records its cache lifetime in the result cache and
// its rate limit as a full token bucket (each replacing an earlier one of the
// name; a schema without them leaves earlier ones in force), then enters the
// schema into the registry, replacing one of the same name. The three tables
// are updated one after the other, never two locks at once.
//
// Soundness: a rate limit that could never refill is refused before anything
// is recorded, so the tool stays unregistered (its error names the tool).
// Thread safety: may run while proposals execute on the same runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "engine/engine_runtime.h"
#include "ir/tool_schema.h"

namespace kel::engine {

async::Task<Status> engine_register_tool(const Runtime& runtime, ir::ToolSchema schema);
// A schema with the name alone: no description, any parameters, no lifetime, no limit.
async::Task<void> engine_register_tool_by_name(const Runtime& runtime, const std::string& name);
// The names of the registered tools in the registry's order, read under its
// read lock.
async::Task<std::vector<std::string>> registered_tool_names(const Runtime& runtime);
// The seven built-in tools, in their registration order.
async::Task<void> register_agent_basics_tools(const Runtime& runtime);
// Appends the rule under the policy list's write lock; rules of the same name
// stay, and every rule applies in registration order.
async::Task<void> register_policy(const Runtime& runtime, std::string name,
                                  std::unique_ptr<state::PolicyRule> rule);
async::Task<void> engine_set_replan_config(const Runtime& runtime, ReplanConfig config);

}  // namespace kel::engine
