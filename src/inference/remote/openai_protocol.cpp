#include "inference/remote/openai_protocol.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "core/json/writer.h"
#include "core/text_match.h"
#include "inference/remote/member_reader.h"
#include "inference/remote/member_writer.h"
#include "inference/remote/provider_json.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

namespace {

using json::Value;

// The conversation in this protocol's form, written once for a body's text and for
// `build_messages` (member_writer.h); `tokens` gathers the input-token estimate of the messages
// written.
template <class Out>
struct MessageWriter {
  Out& w;
  std::uint64_t& tokens;

  // {"content": content, "role": role, ...}, the object left open for members after "role".
  void open_text_message(std::string_view role, std::string_view content) {
    w.begin_object();
    key<"content">(w).string(content);
    tokens += content.size() / 4;
    key<"role">(w).string(role);
  }
  void text_message(std::string_view role, std::string_view content) {
    open_text_message(role, content);
    w.end_object();
  }

  void image_part(std::string_view url, const std::string* detail) {
    w.begin_object();
    key<"image_url">(w).begin_object();
    if (detail != nullptr) key<"detail">(w).string(*detail);
    key<"url">(w).string(url);
    w.end_object();
    key<"type">(w).string("image_url");
    w.end_object();
  }
  void part(const formats::ContentBlock& block) {
    if (const auto* b = std::get_if<formats::TextBlock>(&block)) return typed_text(w, b->text);
    if (const auto* b = std::get_if<formats::ImageBase64Block>(&block)) {
      return image_part("data:" + b->media_type + ";base64," + b->data, nullptr);
    }
    if (const auto* b = std::get_if<formats::ImageUrlBlock>(&block)) {
      return image_part(b->url, &b->detail);
    }
    // Video and audio are refused before a request reaches this protocol; an image part with no
    // address is the neutral form should one slip through.
    w.begin_object();
    key<"image_url">(w).begin_object().end_object();
    key<"type">(w).string("image_url");
    w.end_object();
  }

  // {"content": [parts], "role": "user"}, with `first_text` as a first text part when given.
  void parts_message(const std::string_view* first_text,
                     std::span<const formats::ContentBlock> blocks) {
    w.begin_object();
    key<"content">(w).begin_array();
    if (first_text != nullptr) typed_text(w, *first_text);
    for (const auto& block : blocks) part(block);
    w.end_array();
    key<"role">(w).string("user");
    w.end_object();
  }

  void tool_call(const formats::ToolCall& call, std::size_t position) {
    w.begin_object();
    key<"function">(w).begin_object();
    key<"arguments">(w).string(json::to_compact(arguments_object(call.arguments)));
    key<"name">(w).string(call.name);
    w.end_object();
    if (call.id) {
      key<"id">(w).string(*call.id);
    } else {
      key<"id">(w).string("call_" + std::to_string(position));
    }
    key<"type">(w).string("function");
    w.end_object();
  }

  void operator()(const formats::SystemMessage& m) { text_message("system", m.content); }
  void operator()(const formats::UserMessage& m) { text_message("user", m.content); }
  void operator()(const formats::UserMultimodalMessage& m) { parts_message(nullptr, m.content); }
  void operator()(const formats::AssistantMessage& m) {
    if (m.tool_calls.empty()) return text_message("assistant", m.content);
    if (m.content.empty()) {
      w.begin_object();
      key<"role">(w).string("assistant");
    } else {
      open_text_message("assistant", m.content);
    }
    key<"tool_calls">(w).begin_array();
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) tool_call(m.tool_calls[i], i);
    w.end_array();
    w.end_object();
  }
  void operator()(const formats::ToolResultMessage& m) {
    open_text_message("tool", m.content);
    key<"tool_call_id">(w).string(m.tool_use_id);
    w.end_object();
  }

  // The system text as a first system message, then the conversation's messages, else its
  // prompt (with its images as parts after it), as the elements of the array being written.
  void messages(const Conversation& c) {
    if (c.system) text_message("system", *c.system);
    if (!c.messages.empty()) {
      for (const auto& message : c.messages) std::visit(*this, message);
    } else if (c.images.empty()) {
      text_message("user", c.prompt);
    } else {
      parts_message(&c.prompt, c.images);
    }
  }
};

template <class Out>
MessageWriter(Out&, std::uint64_t&) -> MessageWriter<Out>;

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
  bool finished = false;     // the first choice has a `finish_reason` (a non-empty text)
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

// Whether a choice's `finish_reason` names why the answer ended: a text that is not empty.
json::ReadStatus read_finish_reason(json::Deserializer& de, bool& finished) {
  std::optional<std::string> reason;
  const json::ReadStatus status = read_text(de, reason);
  finished = reason && !reason->empty();
  return status;
}

// `message_key` is "message" in a whole reply and "delta" in a chunk.
json::ReadStatus read_first_choice(json::Deserializer& de, std::string_view message_key,
                                   ChoiceParts& choice) {
  choice = {};
  return read_array(de, [&](std::size_t position, json::Deserializer& element) {
    ++choice.choices;
    if (position != 0) return skip_value(element);
    return read_object(element, [&](std::string_view key, json::Deserializer& value) {
      if (key == "finish_reason") return read_finish_reason(value, choice.finished);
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

// A tool definition in this protocol's form: one with a "type" as it is, any other as a function.
template <class Out>
void write_tool(Out& w, const Value& tool) {
  if (member(&tool, "type") != nullptr) {
    w.value(tool);
    return;
  }
  w.begin_object();
  key<"function">(w).value(tool);
  key<"type">(w).string("function");
  w.end_object();
}

// The body of `r` into `w`; the messages' input-token estimate into `tokens`.
void write_body(json::Writer& w, const ProtocolRequest& r, std::uint64_t& tokens) {
  w.begin_object();
  (uses_max_completion_tokens(r.model) ? key<"max_completion_tokens">(w) : key<"max_tokens">(w))
      .u64(r.max_tokens);
  key<"messages">(w).begin_array();
  MessageWriter{w, tokens}.messages(r.conversation);
  w.end_array();
  key<"model">(w).string(r.model);
  if (r.stream) key<"stream">(w).boolean(true);
  if (temperature_is_sent(r.temperature)) key<"temperature">(w).f64(r.temperature);
  if (r.tools) {
    key<"tool_choice">(w).string("auto");
    key<"tools">(w).begin_array();
    for (const Value& tool : *r.tools) write_tool(w, tool);
    w.end_array();
  }
  w.end_object();
}

// The body of a streamed request into `w` (see openai_stream_body).
void write_stream_body(json::Writer& w, const ProtocolStreamRequest& r, bool names_model) {
  w.begin_object();
  key<"max_tokens">(w).u64(r.max_tokens);
  key<"messages">(w).begin_array();
  if (r.messages.system) {
    w.begin_object();
    key<"content">(w).string(*r.messages.system);
    key<"role">(w).string("system");
    w.end_object();
  }
  for (const Value& message : r.messages.messages) w.value(message);
  w.end_array();
  if (names_model) key<"model">(w).string(r.model);
  key<"stream">(w).boolean(true);
  key<"stream_options">(w).begin_object();
  key<"include_usage">(w).boolean(true);
  w.end_object();
  if (temperature_is_sent(r.temperature)) key<"temperature">(w).f64(r.temperature);
  if (r.tools) {
    key<"tool_choice">(w).string(r.tool_choice.value_or("auto"));
    value_array(key<"tools">(w), *r.tools);
  }
  w.end_object();
}

class OpenAiProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return "/v1/chat/completions"; }

  RequestAddress request_address(std::string_view endpoint, std::string_view, std::string_view,
                                 const std::optional<std::string>&) const override {
    return {join_endpoint_path(endpoint, chat_path()), std::nullopt};
  }

  HeaderList headers(std::string_view api_key) const override {
    std::string bearer;
    bearer.reserve(7 + api_key.size());
    bearer.append("Bearer ").append(api_key);
    return header_list(http::HttpHeader{"Authorization", std::move(bearer)},
                       http::HttpHeader{"Content-Type", "application/json"});
  }

  // Written member by member, without a value of the whole body.
  ProtocolBody build_body(const ProtocolRequest& r) const override {
    return written_body([&](json::Writer& w, std::uint64_t& tokens) { write_body(w, r, tokens); });
  }

  std::string build_stream_body(const ProtocolStreamRequest& r) const override {
    return openai_stream_body(r, true);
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

  // The event's name is not read: every chunk is an unnamed event. "[DONE]", and a chunk whose
  // first choice has a `finish_reason`, complete the reply.
  // "[DONE]" ends the reply; a `finish_reason` completes its answer, which the usage chunk
  // asked for may still follow.
  StreamSign parse_stream_chunk(std::string_view, std::string_view data,
                                std::vector<StreamEvent>& out) const override {
    if (data == "[DONE]") return StreamSign::ended;
    ChunkParts parts;
    if (!read_whole_text(data, [&](json::Deserializer& de) { return read_chunk(de, parts); }))
      return StreamSign::none;
    append_chunk_events(parts, out);
    return parts.choice.finished ? StreamSign::finished : StreamSign::none;
  }

  ProviderMessages build_messages(const Conversation& conversation) const override {
    ProviderMessages out;
    out.messages = written_values([&](json::ValueBuilder& b, std::uint64_t& tokens) {
      MessageWriter{b, tokens}.messages(conversation);
    });
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    return written_values([&](json::ValueBuilder& b, std::uint64_t&) {
      for (const Value& tool : tools) write_tool(b, tool);
    });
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

std::string openai_stream_body(const ProtocolStreamRequest& request, bool names_model) {
  return written_body(
             [&](json::Writer& w, std::uint64_t&) { write_stream_body(w, request, names_model); })
      .text;
}

// ASCII folding is enough: no other character lower-cases to an ASCII letter of the families'
// names, nor to a digit, '-' or '.'.
bool uses_max_completion_tokens(std::string_view model) {
  constexpr std::string_view kFamilies[] = {"o1", "o3", "o4", "gpt-5", "gpt-4.1"};
  return std::any_of(std::begin(kFamilies), std::end(kFamilies), [&](std::string_view family) {
    return model.size() >= family.size() &&
           core::equal_ignoring_ascii_case(model.substr(0, family.size()), family);
  });
}

}  // namespace kel::inference::remote
