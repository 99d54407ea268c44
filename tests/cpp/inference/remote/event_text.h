// A one-line text of stream events and replies, so tests compare them as tables of strings.
#pragma once

#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "inference/remote/protocol_handler.h"
#include "inference/remote/stream_events.h"

namespace kel::inference::remote::testing {

struct EventText {
  std::string operator()(const TextDelta& e) const { return "text(" + e.text + ")"; }
  std::string operator()(const ToolCallStart& e) const {
    return "start(" + std::to_string(e.index) + "," + e.id.value_or("-") + "," + e.name + ")";
  }
  std::string operator()(const ToolCallDelta& e) const {
    return "delta(" + std::to_string(e.index) + "," + e.arguments + ")";
  }
  std::string operator()(const Usage& e) const {
    return "usage(" + std::to_string(e.input_tokens) + "," + std::to_string(e.output_tokens) + ")";
  }
  std::string operator()(const Done& e) const { return "done(" + e.text + ")"; }
};

inline std::string events_text(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& event : events) {
    if (!out.empty()) out += ' ';
    out += std::visit(EventText{}, event);
  }
  return out;
}

inline std::string tool_calls_text(const std::vector<formats::ToolCall>& calls) {
  return json::to_compact(formats::tool_calls_to_value(calls));
}

// "text|calls|usage" with usage as "p,c,t" or "none".
inline std::string reply_text(const ProtocolReply& reply) {
  std::string usage = "none";
  if (reply.usage) {
    usage = std::to_string(reply.usage->prompt_tokens) + "," +
            std::to_string(reply.usage->completion_tokens) + "," +
            std::to_string(reply.usage->total_tokens);
  }
  return reply.text + "|" + tool_calls_text(reply.tool_calls) + "|" + usage;
}

// The error text of a whole reply that `handler` refuses ("accepted" when it reads it), and the
// text of the refusal the generic JSON reader's error makes, for comparing the two.
inline std::string refusal_text(const ProtocolHandler& handler, const std::string& body) {
  auto reply = handler.parse_response(body);
  return reply ? "accepted" : reply.error().display();
}
inline std::string reader_refusal_text(const std::string& body) {
  auto parsed = json::parse_value(body);
  return parsed ? "accepted" : "inference failed: parse response: " + parsed.error().display();
}

// `handler.build_messages` of a conversation given as the backend holds one.
inline ProviderMessages converted(const ProtocolHandler& handler,
                                  const std::vector<formats::Message>& messages,
                                  std::string_view prompt, std::optional<std::string_view> system,
                                  const std::vector<formats::ContentBlock>& images) {
  return handler.build_messages({messages, prompt, system, images});
}

inline std::string values_text(const std::vector<json::Value>& values) {
  json::Value list = json::Value::array();
  for (const auto& v : values) list.push_back(v);
  return json::to_compact(list);
}

}  // namespace kel::inference::remote::testing
