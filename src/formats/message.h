// Message: one turn of a conversation, tagged by "role"; ToolCall: a tool
// invocation a model asked for inside an assistant turn.
//
// Messages are only read, from parsed JSON values; the blocks of a
// multimodal user message and the tool calls of an assistant message are
// read from held content. Tool calls are written into JSON values (so their
// keys come out sorted: "arguments", "id" when set, "name").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "formats/content_block.h"

namespace kel::formats {

struct ToolCall {
  std::optional<std::string> id;
  std::string name;
  std::map<std::string, json::Value> arguments;
};

struct SystemMessage {
  std::string content;
};
struct UserMessage {
  std::string content;
};
struct UserMultimodalMessage {
  std::vector<ContentBlock> content;
};
struct AssistantMessage {
  std::string content;
  std::vector<ToolCall> tool_calls;
};
struct ToolResultMessage {
  std::string tool_use_id;
  std::string content;
};

using Message = std::variant<SystemMessage, UserMessage, UserMultimodalMessage, AssistantMessage,
                             ToolResultMessage>;

// {"arguments": {...}, "id": ... (only when set), "name": ...}
json::Value tool_call_to_value(const ToolCall& call);
// An array of `tool_call_to_value` objects in list order.
json::Value tool_calls_to_value(const std::vector<ToolCall>& calls);

}  // namespace kel::formats

namespace kel::json {

template <>
struct RecordTraits<formats::ToolCall> {
  using R = formats::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::id>("id").with_default().omitted_when_none(),
                                      field<&R::name>("name"), field<&R::arguments>("arguments")};
    return list;
  }
};

struct MessageVariant {
  static constexpr std::string_view variant_of = "Message";
};

template <>
struct RecordTraits<formats::SystemMessage> : MessageVariant {
  using R = formats::SystemMessage;
  static constexpr std::string_view name = "System";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::content>("content")};
    return list;
  }
};

template <>
struct RecordTraits<formats::UserMessage> : MessageVariant {
  using R = formats::UserMessage;
  static constexpr std::string_view name = "User";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::content>("content")};
    return list;
  }
};

template <>
struct RecordTraits<formats::UserMultimodalMessage> : MessageVariant {
  using R = formats::UserMultimodalMessage;
  static constexpr std::string_view name = "UserMultimodal";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::content>("content")};
    return list;
  }
};

template <>
struct RecordTraits<formats::AssistantMessage> : MessageVariant {
  using R = formats::AssistantMessage;
  static constexpr std::string_view name = "Assistant";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::content>("content").with_default(),
                                      field<&R::tool_calls>("tool_calls").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::ToolResultMessage> : MessageVariant {
  using R = formats::ToolResultMessage;
  static constexpr std::string_view name = "ToolResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::tool_use_id>("tool_use_id"),
                                      field<&R::content>("content")};
    return list;
  }
};

template <>
struct TaggedTraits<formats::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "role";
  static constexpr auto names = std::to_array<std::string_view>(
      {"system", "user", "user_multimodal", "assistant", "tool_result"});
};

}  // namespace kel::json
