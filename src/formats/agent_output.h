// AgentOutput: the result of one agent run, as the agent runner returns it
// (the Python runner as JSON text) and as the multi-agent results embed it.
//
// "name", "answer", "turns", "tool_calls" and "duration_ms" are required.
// "error" is optional without default: an empty text is a present error,
// only null or absence give none, and the array form must hold its place.
// "outcome" and "tokens" are optional and may be left off the end of the
// array form. Every member of `TokenAccounting` defaults to zero.
//
// The writer puts the keys in declaration order: "error" always (null when
// none), "outcome" and "tokens" only when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "formats/agent_outcome.h"
#include "formats/record_io.h"

namespace kel::formats {

struct TokenAccounting {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
};

struct AgentOutput {
  std::string name;
  std::string answer;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  double duration_ms = 0;
  std::optional<std::string> error;
  std::optional<AgentOutcome> outcome;
  std::optional<TokenAccounting> tokens;
};

}  // namespace kel::formats

namespace kel::json {

template <>
struct RecordTraits<formats::TokenAccounting> {
  using R = formats::TokenAccounting;
  static constexpr std::string_view name = "TokenAccounting";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::input_tokens>("input_tokens").with_default(),
        field<&R::output_tokens>("output_tokens").with_default(),
        field<&R::cost_usd>("cost_usd").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::AgentOutput> {
  using R = formats::AgentOutput;
  static constexpr std::string_view name = "AgentOutput";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name"),
        field<&R::answer>("answer"),
        field<&R::turns>("turns"),
        field<&R::tool_calls>("tool_calls"),
        field<&R::duration_ms>("duration_ms"),
        field<&R::error>("error"),
        field<&R::outcome>("outcome").with_default().omitted_when_none(),
        field<&R::tokens>("tokens").with_default().omitted_when_none(),
    };
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

inline constexpr auto parse_agent_output_json = parse_record<AgentOutput>;

inline constexpr auto read_agent_output_json = read_record<AgentOutput>;
inline constexpr auto read_token_accounting_json = read_record<TokenAccounting>;

inline constexpr auto write_agent_output_json = write_record<AgentOutput>;
inline constexpr auto write_token_accounting_json = write_record<TokenAccounting>;

}  // namespace kel::formats
