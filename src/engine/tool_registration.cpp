/*
 * Feeds tools, policies and replanning settings into the tables of a running engine. Every tool,
 * whether given by schema, by bare name or built in, goes through engine_register_tool, which
 * enters it into the registry last, once its limit and lifetime are in place.
 */
#include "engine/tool_registration.h"

#include "engine/agent_basics.h"

namespace kel::engine {

async::Task<Status> engine_register_tool(const Runtime& runtime, ir::ToolSchema schema) {
  if (schema.rate_limit) {
    // Refused limits change nothing, so check before the lifetime is recorded.
    if (auto set = co_await runtime->rate_limiter->set_limit(schema.name, *schema.rate_limit); !set)
      co_return set;
  }
  if (schema.cache_ttl_secs) co_await runtime->cache->set_ttl(schema.name, *schema.cache_ttl_secs);
  auto guard = co_await runtime->tools->lock.write();
  // Copied out beforehand, because the schema holding the name is moved from in the same call.
  std::string name = schema.name;
  runtime->tools->value.insert_or_assign(std::move(name), std::move(schema));
  co_return Status{};
}

// Registering a known name this way replaces its full schema with a bare one.
async::Task<void> engine_register_tool_by_name(const Runtime& runtime, const std::string& name) {
  ir::ToolSchema schema;
  schema.name = name;
  // A schema without a rate limit cannot be refused.
  (void)co_await engine_register_tool(runtime, std::move(schema));
}

async::Task<std::vector<std::string>> registered_tool_names(const Runtime& runtime) {
  auto guard = co_await runtime->tools->lock.read();
  std::vector<std::string> names;
  names.reserve(runtime->tools->value.size());
  for (const auto& [name, schema] : runtime->tools->value) names.push_back(name);
  co_return names;
}

async::Task<void> register_agent_basics_tools(const Runtime& runtime) {
  for (auto& definition : agent_basics_tool_schemas()) {
    (void)co_await engine_register_tool(runtime, std::move(definition.schema));
  }
}

async::Task<void> register_policy(const Runtime& runtime, std::string name,
                                  std::unique_ptr<state::PolicyRule> rule) {
  auto guard = co_await runtime->policies->lock.write();
  runtime->policies->value.register_rule(std::move(name), std::move(rule));
}

// A proposal already inside execute_proposal_with_replan keeps the copy it took at its start.
async::Task<void> engine_set_replan_config(const Runtime& runtime, ReplanConfig config) {
  auto guard = co_await runtime->replan_config.lock.write();
  runtime->replan_config.value = config;
}

}  // namespace kel::engine
