#include "inference/remote/openai_protocol.h"

#include <string>

#include "core/json/reader.h"
#include "core/unicode.h"
#include "inference/remote/provider_json.h"

namespace kel::inference::remote {

namespace {

using json::Value;

struct ContentPart {
  Value operator()(const formats::TextBlock& b) const {
    return {{"type", "text"}, {"text", b.text}};
  }
  Value operator()(const formats::ImageBase64Block& b) const {
    return image({{"url", "data:" + b.media_type + ";base64," + b.data}});
  }
  Value operator()(const formats::ImageUrlBlock& b) const {
    return image({{"url", b.url}, {"detail", b.detail}});
  }
  // Video and audio are refused before a request reaches this protocol; an image part with no
  // address is the neutral form should one slip through.
  template <class Block>
  Value operator()(const Block&) const {
    return image(Value::object());
  }
  static Value image(Value image_url) {
    return {{"type", "image_url"}, {"image_url", std::move(image_url)}};
  }
};

Value content_part(const formats::ContentBlock& block) {
  return std::visit(ContentPart{}, block);
}

Value assistant_tool_call(const formats::ToolCall& call, std::size_t position) {
  return {
      {"id", call.id.value_or("call_" + std::to_string(position))},
      {"type", "function"},
      {"function",
       {{"name", call.name}, {"arguments", json::to_compact(arguments_object(call.arguments))}}}};
}

struct MessageEntry {
  Value operator()(const formats::SystemMessage& m) const {
    return {{"role", "system"}, {"content", m.content}};
  }
  Value operator()(const formats::UserMessage& m) const {
    return {{"role", "user"}, {"content", m.content}};
  }
  Value operator()(const formats::UserMultimodalMessage& m) const {
    Value parts = Value::array();
    for (const auto& block : m.content) parts.push_back(content_part(block));
    return {{"role", "user"}, {"content", std::move(parts)}};
  }
  Value operator()(const formats::AssistantMessage& m) const {
    Value entry = {{"role", "assistant"}};
    if (m.tool_calls.empty()) {
      entry["content"] = m.content;
      return entry;
    }
    Value calls = Value::array();
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
      calls.push_back(assistant_tool_call(m.tool_calls[i], i));
    }
    entry["tool_calls"] = std::move(calls);
    if (!m.content.empty()) entry["content"] = m.content;
    return entry;
  }
  Value operator()(const formats::ToolResultMessage& m) const {
    return {{"role", "tool"}, {"tool_call_id", m.tool_use_id}, {"content", m.content}};
  }
};

formats::ToolCall reply_tool_call(const Value& element) {
  const Value* function = member(&element, "function");
  formats::ToolCall call;
  if (auto id = text_member(&element, "id")) call.id = std::string(*id);
  call.name = std::string(text_member(function, "name").value_or(""));
  call.arguments = tool_arguments_from_text(text_member(function, "arguments").value_or("{}"));
  return call;
}

formats::TokenUsage reply_usage(const Value* usage) {
  formats::TokenUsage out;
  out.prompt_tokens = count_member(usage, "prompt_tokens");
  out.completion_tokens = count_member(usage, "completion_tokens");
  out.total_tokens = count_member(usage, "total_tokens");
  return out;
}

void append_delta_events(const Value* delta, std::vector<StreamEvent>& events) {
  if (auto text = text_member(delta, "content"); text && !text->empty()) {
    events.emplace_back(std::in_place_type<TextDelta>, std::string(*text));
  }
  const Value* calls = member(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const Value& element : *calls) {
    const std::uint64_t index = count_member(&element, "index");
    const Value* function = member(&element, "function");
    if (function == nullptr) continue;
    if (auto name = text_member(function, "name")) {
      ToolCallStart start{index, std::nullopt, std::string(*name)};
      if (auto id = text_member(&element, "id")) start.id = std::string(*id);
      events.emplace_back(std::in_place_type<ToolCallStart>, std::move(start));
    }
    if (auto arguments = text_member(function, "arguments"); arguments && !arguments->empty()) {
      events.emplace_back(std::in_place_type<ToolCallDelta>, index, std::string(*arguments));
    }
  }
}

class OpenAiProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return "/v1/chat/completions"; }

  HeaderList headers(std::string_view api_key) const override {
    return {{"Authorization", "Bearer " + std::string(api_key)},
            {"Content-Type", "application/json"}};
  }

  Value build_body(const ProtocolRequest& r) const override {
    Value body = {{"model", r.model}, {"messages", r.messages}};
    body[uses_max_completion_tokens(r.model) ? "max_completion_tokens" : "max_tokens"] =
        r.max_tokens;
    if (temperature_is_sent(r.temperature)) body["temperature"] = r.temperature;
    if (r.tools) {
      body["tools"] = *r.tools;
      body["tool_choice"] = "auto";
    }
    if (r.stream) body["stream"] = true;
    return body;
  }

  Result<ProtocolReply, InferenceError> parse_response(std::string_view text) const override {
    auto parsed = json::parse_value(text);
    if (!parsed) return Err(unreadable_reply(parsed.error().display()));
    const Value* choices = member(&*parsed, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) {
      return Err(InferenceError::inference("empty response"));
    }
    const Value* message = member(&choices->front(), "message");
    if (message == nullptr) return Err(InferenceError::inference("no message in choice"));
    ProtocolReply reply;
    reply.text = std::string(text_member(message, "content").value_or(""));
    if (const Value* calls = member(message, "tool_calls"); calls && calls->is_array()) {
      for (const Value& element : *calls) {
        if (member(&element, "function") != nullptr) {
          reply.tool_calls.push_back(reply_tool_call(element));
        }
      }
    }
    if (const Value* usage = member(&*parsed, "usage")) reply.usage = reply_usage(usage);
    return reply;
  }

  std::vector<StreamEvent> parse_stream_chunk(std::string_view,
                                              std::string_view data) const override {
    std::vector<StreamEvent> events;
    openai_chunk_events(data, events);
    return events;
  }

  ProviderMessages build_messages(const std::vector<formats::Message>& messages,
                                  std::string_view prompt, const std::optional<std::string>& system,
                                  const std::vector<formats::ContentBlock>& images) const override {
    ProviderMessages out;
    if (system) out.messages.push_back({{"role", "system"}, {"content", *system}});
    if (!messages.empty()) {
      for (const auto& message : messages)
        out.messages.push_back(std::visit(MessageEntry{}, message));
    } else if (images.empty()) {
      out.messages.push_back({{"role", "user"}, {"content", std::string(prompt)}});
    } else {
      Value parts = Value::array();
      parts.push_back({{"type", "text"}, {"text", std::string(prompt)}});
      for (const auto& block : images) parts.push_back(content_part(block));
      out.messages.push_back({{"role", "user"}, {"content", std::move(parts)}});
    }
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    std::vector<Value> out;
    out.reserve(tools.size());
    for (const Value& tool : tools) {
      if (member(&tool, "type") != nullptr) {
        out.push_back(tool);
      } else {
        out.push_back({{"type", "function"}, {"function", tool}});
      }
    }
    return out;
  }

  bool supports_streaming() const override { return true; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view name() const override { return "openai"; }
};

}  // namespace

const ProtocolHandler& openai_protocol() {
  static const OpenAiProtocol instance;
  return instance;
}

void openai_chunk_events(std::string_view data, std::vector<StreamEvent>& out) {
  if (data == "[DONE]") return;
  auto chunk = json::parse_value(data);
  if (!chunk) return;
  if (const Value* choices = member(&*chunk, "choices");
      choices && choices->is_array() && !choices->empty()) {
    if (const Value* delta = member(&choices->front(), "delta")) append_delta_events(delta, out);
  }
  if (const Value* usage = member(&*chunk, "usage")) {
    const std::uint64_t input = count_member(usage, "prompt_tokens");
    const std::uint64_t output = count_member(usage, "completion_tokens");
    if (input != 0 || output != 0) out.emplace_back(std::in_place_type<Usage>, input, output);
  }
}

bool uses_max_completion_tokens(std::string_view model) {
  const std::string lower = core::to_lower_case(model);
  const std::string_view name = lower;
  return name.starts_with("o1") || name.starts_with("o3") || name.starts_with("o4") ||
         name.starts_with("gpt-5") || name.starts_with("gpt-4.1");
}

}  // namespace kel::inference::remote
