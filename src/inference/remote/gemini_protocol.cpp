#include "inference/remote/gemini_protocol.h"

#include <string>

#include "core/json/reader.h"
#include "inference/registry/ascii_case.h"
#include "inference/remote/member_reader.h"
#include "inference/remote/provider_json.h"
#include "inference/remote/url_text.h"

namespace kel::inference::remote {

namespace {

using json::Value;

Value text_part(std::string text) {
  return {{"text", std::move(text)}};
}
Value inline_part(const std::string& data, const std::string& media_type) {
  return {{"inlineData", {{"data", data}, {"mimeType", media_type}}}};
}
Value file_part(std::string uri, std::string_view media_type) {
  return {{"fileData", {{"fileUri", std::move(uri)}, {"mimeType", std::string(media_type)}}}};
}

constexpr std::string_view kVideoMediaType = "video/mp4";
constexpr std::string_view kAudioMediaType = "audio/wav";
constexpr std::string_view kFileScheme = "file://";

struct PartOfBlock {
  Value operator()(const formats::TextBlock& b) const { return text_part(b.text); }
  Value operator()(const formats::ImageBase64Block& b) const {
    return inline_part(b.data, b.media_type);
  }
  Value operator()(const formats::ImageUrlBlock& b) const {
    return file_part(b.url, gemini_image_media_type(b.url));
  }
  Value operator()(const formats::VideoPathBlock& b) const {
    return file_part(std::string(kFileScheme) + b.path, kVideoMediaType);
  }
  Value operator()(const formats::VideoUrlBlock& b) const {
    return file_part(b.url, kVideoMediaType);
  }
  Value operator()(const formats::VideoBase64Block& b) const {
    return inline_part(b.data, b.media_type);
  }
  Value operator()(const formats::AudioPathBlock& b) const {
    return file_part(std::string(kFileScheme) + b.path, kAudioMediaType);
  }
  Value operator()(const formats::AudioUrlBlock& b) const {
    return file_part(b.url, kAudioMediaType);
  }
  Value operator()(const formats::AudioBase64Block& b) const {
    return inline_part(b.data, b.media_type);
  }
};

Value part_of_block(const formats::ContentBlock& block) {
  return std::visit(PartOfBlock{}, block);
}

Value content(std::string_view role, Value parts) {
  return {{"role", std::string(role)}, {"parts", std::move(parts)}};
}

std::optional<Value> content_of_message(const formats::Message& message) {
  if (const auto* m = std::get_if<formats::UserMessage>(&message)) {
    return content("user", Value::array({text_part(m->content)}));
  }
  if (const auto* m = std::get_if<formats::UserMultimodalMessage>(&message)) {
    Value parts = Value::array();
    for (const auto& block : m->content) parts.push_back(part_of_block(block));
    return content("user", std::move(parts));
  }
  if (const auto* m = std::get_if<formats::AssistantMessage>(&message)) {
    Value parts = Value::array();
    if (!m->content.empty()) parts.push_back(text_part(m->content));
    for (const auto& call : m->tool_calls) {
      parts.push_back(
          {{"functionCall", {{"name", call.name}, {"args", arguments_object(call.arguments)}}}});
    }
    return content("model", std::move(parts));
  }
  if (const auto* m = std::get_if<formats::ToolResultMessage>(&message)) {
    Value response = {{"name", m->tool_use_id}, {"response", {{"content", m->content}}}};
    return content("tool", Value::array({Value{{"functionResponse", std::move(response)}}}));
  }
  return std::nullopt;
}

// A function call of a whole reply's part, read as it comes.
struct CallParts {
  std::optional<std::string> name;
  std::optional<Value> args, arguments;  // present with any value
};

// One part of the first candidate's content. What it adds to the answer is decided once it has
// been read in full, so that of a repeated key the last one counts.
struct ReplyPart {
  std::optional<std::string> text;
  std::optional<CallParts> function_call, snake_case_call;  // "functionCall", "function_call"
};

// The members of a whole reply that its answer is made of.
struct ReplyParts {
  std::vector<ReplyPart> parts;  // of the first candidate's content, when an array
  std::optional<formats::TokenUsage> usage;
};

json::ReadStatus read_call(json::Deserializer& de, CallParts& call) {
  call = {};
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "name") return read_text(value, call.name);
    if (key == "args") return json::read_any_value(value, call.args.emplace());
    if (key == "arguments") return json::read_any_value(value, call.arguments.emplace());
    return skip_value(value);
  });
}

json::ReadStatus read_part(json::Deserializer& de, ReplyPart& part) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "text") return read_text(value, part.text);
    if (key == "functionCall") return read_call(value, part.function_call.emplace());
    if (key == "function_call") return read_call(value, part.snake_case_call.emplace());
    return skip_value(value);
  });
}

json::ReadStatus read_content(json::Deserializer& de, ReplyParts& reply) {
  reply.parts.clear();
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key != "parts") return skip_value(value);
    reply.parts.clear();
    return read_array(value, [&](std::size_t, json::Deserializer& element) {
      return read_part(element, reply.parts.emplace_back());
    });
  });
}

json::ReadStatus read_first_candidate(json::Deserializer& de, ReplyParts& reply) {
  reply.parts.clear();
  return read_array(de, [&](std::size_t position, json::Deserializer& candidate) {
    if (position != 0) return skip_value(candidate);
    return read_object(candidate, [&](std::string_view key, json::Deserializer& value) {
      return key == "content" ? read_content(value, reply) : skip_value(value);
    });
  });
}

json::ReadStatus read_reply(json::Deserializer& de, ReplyParts& reply) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "candidates") return read_first_candidate(value, reply);
    if (key == "usageMetadata") {
      return read_token_usage(value,
                              {"promptTokenCount", "candidatesTokenCount", "totalTokenCount"},
                              reply.usage.emplace());
    }
    return skip_value(value);
  });
}

// The part's function call ("functionCall", else "function_call"); none when it has none or its
// name is not a non-empty text. Its arguments are the members of "args", else of "arguments".
std::optional<formats::ToolCall> reply_function_call(ReplyPart& part) {
  std::optional<CallParts>& call = part.function_call ? part.function_call : part.snake_case_call;
  if (!call || !call->name || call->name->empty()) return std::nullopt;
  const std::optional<Value>& args = call->args ? call->args : call->arguments;
  formats::ToolCall out;
  out.name = std::move(*call->name);
  out.arguments = object_members(args ? &*args : nullptr);
  return out;
}

class GeminiProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return ""; }

  HeaderList headers(std::string_view) const override {
    return header_list(http::HttpHeader{"Content-Type", "application/json"});
  }

  ProtocolBody build_body(const ProtocolRequest& r) const override {
    ProviderMessages messages = build_messages(r.conversation);
    const std::uint64_t estimate = estimate_message_tokens(messages.messages);
    Value body = {{"contents", std::move(messages.messages)}};
    if (messages.system) {
      body["systemInstruction"] = {{"parts", Value::array({text_part(*messages.system)})}};
    }
    Value config = {{"maxOutputTokens", r.max_tokens}};
    if (temperature_is_sent(r.temperature)) config["temperature"] = r.temperature;
    body["generationConfig"] = std::move(config);
    if (r.tools) {
      body["tools"] = Value::array({Value{{"functionDeclarations", *r.tools}}});
      body["toolConfig"] = {{"functionCallingConfig", {{"mode", "AUTO"}}}};
    }
    return {json::to_compact(body), estimate};
  }

  Result<ProtocolReply, InferenceError> parse_response(std::string_view text) const override {
    ReplyParts parts;
    auto read = read_whole(text, [&](json::Deserializer& de) { return read_reply(de, parts); });
    if (!read) return Err(unreadable_reply(read.error().display()));
    ProtocolReply reply;
    bool first_text = true;
    for (ReplyPart& part : parts.parts) {
      if (part.text) {
        if (!first_text) reply.text += '\n';
        reply.text += *part.text;
        first_text = false;
      }
      if (auto call = reply_function_call(part)) reply.tool_calls.push_back(std::move(*call));
    }
    reply.usage = parts.usage;
    return reply;
  }

  std::vector<StreamEvent> parse_stream_chunk(std::string_view, std::string_view) const override {
    return {};
  }

  ProviderMessages build_messages(const Conversation& c) const override {
    ProviderMessages out{{}, system_text_with_messages(c.system, c.messages)};
    if (!c.messages.empty()) {
      for (const auto& message : c.messages) {
        if (auto entry = content_of_message(message)) out.messages.push_back(std::move(*entry));
      }
      return out;
    }
    Value parts = Value::array({text_part(std::string(c.prompt))});
    for (const auto& block : c.images) parts.push_back(part_of_block(block));
    out.messages.push_back(content("user", std::move(parts)));
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    return named_function_tools(tools, "parameters");
  }

  bool supports_streaming() const override { return false; }
  bool supports_video() const override { return true; }
  bool supports_audio() const override { return true; }
  std::string_view name() const override { return "google-gemini"; }
};

}  // namespace

const ProtocolHandler& gemini_protocol() {
  static const GeminiProtocol instance;
  return instance;
}

std::string gemini_generate_content_url(std::string_view endpoint, std::string_view model,
                                        std::string_view api_key) {
  return gemini_display_url(endpoint, model) + percent_encode_component(api_key);
}

std::string gemini_display_url(std::string_view endpoint, std::string_view model) {
  std::string url(trim_trailing_slashes(endpoint));
  url += "/v1beta/models/";
  url += percent_encode_component(model);
  url += ":generateContent?key=";
  return url;
}

std::string_view gemini_image_media_type(std::string_view url) {
  const auto ends_with = [url](std::string_view suffix) {
    return url.size() >= suffix.size() &&
           equal_ignoring_ascii_case(url.substr(url.size() - suffix.size()), suffix);
  };
  if (ends_with(".png")) return "image/png";
  if (ends_with(".webp")) return "image/webp";
  if (ends_with(".heic")) return "image/heic";
  if (ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

}  // namespace kel::inference::remote
