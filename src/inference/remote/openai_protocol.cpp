#include "inference/remote/openai_protocol.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/json/writer.h"
#include "inference/remote/member_reader.h"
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

// {"role": role, "content": content}, built member by member: an initializer list would copy
// every member once more.
Value text_message(std::string_view role, std::string content) {
  Value entry = Value::object();
  entry.emplace("content", std::move(content));
  entry.emplace("role", role);
  return entry;
}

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
    return text_message("system", m.content);
  }
  Value operator()(const formats::UserMessage& m) const { return text_message("user", m.content); }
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

// A tool call as a whole reply's message and a chunk's delta both carry it, read as it comes:
// the index a chunk's part continues (a whole reply's is unused) and whether it has a function.
struct ToolCallPart {
  std::uint64_t index = 0;
  bool has_function = false;
  std::optional<std::string> id, name, arguments;
};

// A reply's message or a chunk's delta: its text and its tool calls.
struct MessageParts {
  std::optional<std::string> content;
  std::vector<ToolCallPart> tool_calls;
};

// The first choice of "choices", with the message member named by the reader.
struct ChoiceParts {
  std::size_t choices = 0;   // elements of "choices" when it is an array
  bool has_message = false;  // the first choice is an object with the message member
  MessageParts message;
};

json::ReadStatus read_function(json::Deserializer& de, ToolCallPart& call) {
  call.has_function = true;
  call.name.reset();
  call.arguments.reset();
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "name") return read_text(value, call.name);
    if (key == "arguments") return read_text(value, call.arguments);
    return skip_value(value);
  });
}

json::ReadStatus read_tool_call(json::Deserializer& de, ToolCallPart& call) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "index") return read_count(value, call.index);
    if (key == "id") return read_text(value, call.id);
    if (key == "function") return read_function(value, call);
    return skip_value(value);
  });
}

json::ReadStatus read_message(json::Deserializer& de, MessageParts& message) {
  message = {};
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "content") return read_text(value, message.content);
    if (key != "tool_calls") return skip_value(value);
    message.tool_calls.clear();
    return read_array(value, [&](std::size_t, json::Deserializer& element) {
      return read_tool_call(element, message.tool_calls.emplace_back());
    });
  });
}

// `message_key` is "message" in a whole reply and "delta" in a chunk.
json::ReadStatus read_first_choice(json::Deserializer& de, std::string_view message_key,
                                   ChoiceParts& choice) {
  choice = {};
  return read_array(de, [&](std::size_t position, json::Deserializer& element) {
    ++choice.choices;
    if (position != 0) return skip_value(element);
    return read_object(element, [&](std::string_view key, json::Deserializer& value) {
      if (key != message_key) return skip_value(value);
      choice.has_message = true;
      return read_message(value, choice.message);
    });
  });
}

// The members of a whole reply that its answer is made of.
struct ReplyParts {
  ChoiceParts choice;
  std::optional<formats::TokenUsage> usage;
};

json::ReadStatus read_reply(json::Deserializer& de, ReplyParts& parts) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "choices") return read_first_choice(value, "message", parts.choice);
    if (key == "usage") {
      return read_token_usage(value, {"prompt_tokens", "completion_tokens", "total_tokens"},
                              parts.usage.emplace());
    }
    return skip_value(value);
  });
}

formats::ToolCall reply_tool_call(ToolCallPart& part) {
  formats::ToolCall call;
  call.id = std::move(part.id);
  call.name = part.name ? std::move(*part.name) : std::string();
  call.arguments = tool_arguments_from_text(part.arguments ? *part.arguments : "{}");
  return call;
}

// The members of a chunk that its events are made of.
struct ChunkParts {
  ChoiceParts choice;
  std::uint64_t prompt_tokens = 0, completion_tokens = 0;
};

json::ReadStatus read_chunk(json::Deserializer& de, ChunkParts& parts) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "choices") return read_first_choice(value, "delta", parts.choice);
    if (key == "usage") {
      return read_counts(value, "prompt_tokens", parts.prompt_tokens, "completion_tokens",
                         parts.completion_tokens);
    }
    return skip_value(value);
  });
}

void append_chunk_events(ChunkParts& parts, std::vector<StreamEvent>& out) {
  MessageParts& delta = parts.choice.message;
  if (delta.content && !delta.content->empty()) {
    out.emplace_back(std::in_place_type<TextDelta>, std::move(*delta.content));
  }
  for (ToolCallPart& call : delta.tool_calls) {
    if (call.name) {
      out.emplace_back(std::in_place_type<ToolCallStart>, call.index, std::move(call.id),
                       std::move(*call.name));
    }
    if (call.arguments && !call.arguments->empty()) {
      out.emplace_back(std::in_place_type<ToolCallDelta>, call.index, std::move(*call.arguments));
    }
  }
  if (parts.prompt_tokens != 0 || parts.completion_tokens != 0) {
    out.emplace_back(std::in_place_type<Usage>, parts.prompt_tokens, parts.completion_tokens);
  }
}

void write_body(json::Writer& w, const ProtocolRequest& r) {
  w.begin_object();
  (uses_max_completion_tokens(r.model) ? w.plain_key("max_completion_tokens")
                                       : w.plain_key("max_tokens"))
      .u64(r.max_tokens);
  w.plain_key("messages").begin_array();
  for (const Value& message : r.messages) w.value(message);
  w.end_array();
  w.plain_key("model").string(r.model);
  if (r.stream) w.plain_key("stream").boolean(true);
  if (temperature_is_sent(r.temperature)) w.plain_key("temperature").f64(r.temperature);
  if (r.tools) {
    w.plain_key("tool_choice").string("auto");
    w.plain_key("tools").begin_array();
    for (const Value& tool : *r.tools) w.value(tool);
    w.end_array();
  }
  w.end_object();
}

class OpenAiProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return "/v1/chat/completions"; }

  HeaderList headers(std::string_view api_key) const override {
    return {{"Authorization", "Bearer " + std::string(api_key)},
            {"Content-Type", "application/json"}};
  }

  // Written member by member in ascending key order, without a value of the whole body, into the
  // thread's kept writer buffers.
  std::string build_body(const ProtocolRequest& r) const override {
    return json::written_text(
        json::Style::compact,
        [](json::Writer& w, const void* request) {
          write_body(w, *static_cast<const ProtocolRequest*>(request));
        },
        &r);
  }

  Result<ProtocolReply, InferenceError> parse_response(std::string_view text) const override {
    ReplyParts parts;
    auto read = read_whole(text, [&](json::Deserializer& de) { return read_reply(de, parts); });
    if (!read) return Err(unreadable_reply(read.error().display()));
    if (parts.choice.choices == 0) return Err(InferenceError::inference("empty response"));
    if (!parts.choice.has_message) return Err(InferenceError::inference("no message in choice"));
    MessageParts& message = parts.choice.message;
    ProtocolReply reply;
    if (message.content) reply.text = std::move(*message.content);
    for (ToolCallPart& call : message.tool_calls) {
      if (call.has_function) reply.tool_calls.push_back(reply_tool_call(call));
    }
    reply.usage = parts.usage;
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
    if (system) out.messages.push_back(text_message("system", *system));
    if (!messages.empty()) {
      for (const auto& message : messages)
        out.messages.push_back(std::visit(MessageEntry{}, message));
    } else if (images.empty()) {
      out.messages.push_back(text_message("user", std::string(prompt)));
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
  ChunkParts parts;
  if (read_whole_text(data, [&](json::Deserializer& de) { return read_chunk(de, parts); })) {
    append_chunk_events(parts, out);
  }
}

// Whether `text` starts with `lower_prefix` in any case. ASCII folding is enough: no other
// character lower-cases to an ASCII letter of the families' names, nor to a digit, '-' or '.'.
bool starts_with_any_case(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         std::equal(lower_prefix.begin(), lower_prefix.end(), text.begin(), [](char p, char c) {
           return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
         });
}

bool uses_max_completion_tokens(std::string_view model) {
  constexpr std::string_view kFamilies[] = {"o1", "o3", "o4", "gpt-5", "gpt-4.1"};
  return std::any_of(std::begin(kFamilies), std::end(kFamilies),
                     [&](std::string_view family) { return starts_with_any_case(model, family); });
}

}  // namespace kel::inference::remote
