/*
 * Turns tool calls into JSON values, relying on the field list of ToolCall.
 */
#include "formats/message.h"

namespace kel::formats {

json::Value tool_call_to_value(const ToolCall& call) {
  return json::to_value(call);
}

json::Value tool_calls_to_value(const std::vector<ToolCall>& calls) {
  return json::to_value(calls);
}

}  // namespace kel::formats
