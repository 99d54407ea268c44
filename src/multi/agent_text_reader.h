// Reading the texts a multi-agent call reads most: its list of agent specs
// and the reply of every agent run.
//
// Nearly every such text has one shape: the members of each record in
// declaration order, strings without escapes, an empty "metadata", and plain
// numbers (see `specs_in_common_shape` and `output_in_common_shape`). That
// shape is read directly; every other text goes to the record reader from its
// start. A text in the common shape is one the record reader reads into the
// same record, so callers get exactly what `parse_record` gives, error texts
// and positions included, only faster for the usual texts.
//
// Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"

namespace kel::multi {

// A JSON array of AgentSpec objects, as `formats::parse_agent_specs_json`.
json::ReadResult<std::vector<formats::AgentSpec>> read_agent_specs_text(std::string_view text);

// One AgentOutput, as `formats::parse_agent_output_json`.
json::ReadResult<formats::AgentOutput> read_agent_output_text(std::string_view text);

// The shape readers alone: true with the records read when `text` is in the
// common shape, else false (and `out` holds anything). Specs: an array of
// objects with "name", "system_prompt", "tools" (plain strings),
// "max_turns", "metadata" ({}) and optionally "cache_control". Outputs:
// "name", "answer", "turns", "tool_calls", "duration_ms" (no sign, no
// exponent) and optionally "error" (null or a string). JSON whitespace may
// stand between any two tokens.
bool specs_in_common_shape(std::string_view text, std::vector<formats::AgentSpec>& out);
bool output_in_common_shape(std::string_view text, formats::AgentOutput& out);

}  // namespace kel::multi
