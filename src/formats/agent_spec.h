// AgentSpec: one agent that a multi-agent pattern or a scheduled task runs,
// as it is handed to the agent runner and as Python describes its agents.
//
// "name", "system_prompt", "tools", "max_turns" and "metadata" are
// required; "cache_control" is a flag that defaults to false (a null is
// refused, as for any other non-boolean). Unknown keys are skipped. The
// writer puts all six keys in declaration order; "metadata" holds any JSON
// values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"

namespace kel::formats {

using MetadataMap = std::map<std::string, json::Value>;

struct AgentSpec {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::uint32_t max_turns = 0;
  MetadataMap metadata;
  bool cache_control = false;
};

}  // namespace kel::formats

template <>
struct kel::json::RecordTraits<kel::formats::AgentSpec> {
  using R = kel::formats::AgentSpec;
  static constexpr std::string_view name = "AgentSpec";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name"),         field<&R::system_prompt>("system_prompt"),
        field<&R::tools>("tools"),       field<&R::max_turns>("max_turns"),
        field<&R::metadata>("metadata"), field<&R::cache_control>("cache_control").with_default(),
    };
    return list;
  }
};

namespace kel::formats {

inline constexpr auto parse_agent_spec_json = parse_record<AgentSpec>;
inline constexpr auto parse_agent_specs_json = parse_record<std::vector<AgentSpec>>;

inline constexpr auto read_agent_spec_json = read_record<AgentSpec>;
inline constexpr auto read_agent_spec_list = read_record<std::vector<AgentSpec>>;

inline constexpr auto write_agent_spec_json = write_record<AgentSpec>;

}  // namespace kel::formats
