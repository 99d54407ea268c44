// The JSON texts of the inference methods that no record writer gives: the
// tracked result, the stream events handed to on_event and the stream result.
//
// All are compact and keyed in ascending byte order at every level, as
// generic JSON objects come out: a tool call is {"arguments", "id" (only when
// it has one), "name"}. They cannot fail for these records.
#pragma once

#include <string>
#include <vector>

#include "formats/message.h"
#include "inference/engine/generate_road.h"
#include "inference/remote/stream_events.h"

namespace kel::inference {

// {"latency_ms","model_used","text","tool_calls","trace_id","usage"}; usage
// is null when the engine reported none.
std::string tracked_inference_json(const GenerateResult& result);

// One event as on_event receives it, "type" last: "text", "tool_start" (no
// id), "tool_delta", "usage" or "done".
std::string stream_event_json(const remote::StreamEvent& event);

// {"text","tool_calls"}: the stream's accumulated text and tool calls.
std::string stream_result_json(const std::string& text,
                               const std::vector<formats::ToolCall>& tool_calls);

}  // namespace kel::inference
