// ToolSchema and ToolRegistry: the definition of a registered tool and the
// map from tool name to definition.
//
// `parameters` is the JSON Schema of the parameters (the validator reads its
// "required" array); `cache_ttl_secs` makes the result cache keep the tool's
// outputs; `rate_limit` gives the tool a token bucket.
// Thread safety: values; the engine guards a shared registry with its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json/value.h"

namespace kel::ir {

struct RateLimit {
  std::uint32_t max_calls = 0;
  double per_secs = 0.0;
};

struct ToolSchema {
  std::string name;
  std::string description;
  json::Value parameters = json::Value::object();
  std::optional<json::Value> returns;
  bool idempotent = false;
  std::optional<std::uint64_t> cache_ttl_secs;
  std::optional<RateLimit> rate_limit;
};

using ToolRegistry = std::unordered_map<std::string, ToolSchema>;

}  // namespace kel::ir
