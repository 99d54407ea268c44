#include "inference/remote/anthropic_protocol.h"

#include <limits>
#include <string>

#include "core/json/reader.h"
#include "core/trace.h"
#include "inference/remote/member_reader.h"
#include "inference/remote/provider_json.h"

namespace kel::inference::remote {

namespace {

using json::Value;

constexpr std::string_view kTraceTarget = "kel_inference::protocol";

Value caching_mark() {
  return {{"type", "ephemeral"}};
}

Value text_block(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

struct ContentBlockEntry {
  Value operator()(const formats::TextBlock& b) const { return text_block(b.text); }
  Value operator()(const formats::ImageBase64Block& b) const {
    return image({{"type", "base64"}, {"media_type", b.media_type}, {"data", b.data}});
  }
  Value operator()(const formats::ImageUrlBlock& b) const {
    return image({{"type", "url"}, {"url", b.url}});
  }
  // Video and audio are refused before a request reaches this protocol (it carries neither);
  // should one slip through, it is sent as an empty text rather than as a wrong media block.
  template <class Block>
  Value operator()(const Block&) const {
    return text_block("");
  }
  static Value image(Value source) { return {{"type", "image"}, {"source", std::move(source)}}; }
};

Value content_block(const formats::ContentBlock& block) {
  return std::visit(ContentBlockEntry{}, block);
}

Value tool_use_block(const formats::ToolCall& call, std::size_t position) {
  return {{"type", "tool_use"},
          {"id", call.id.value_or("toolu_" + std::to_string(position))},
          {"name", call.name},
          {"input", arguments_object(call.arguments)}};
}

// One provider message per conversation message; system messages have none.
std::optional<Value> message_entry(const formats::Message& message) {
  if (const auto* m = std::get_if<formats::UserMessage>(&message)) {
    return Value{{"role", "user"}, {"content", m->content}};
  }
  if (const auto* m = std::get_if<formats::UserMultimodalMessage>(&message)) {
    Value blocks = Value::array();
    for (const auto& block : m->content) blocks.push_back(content_block(block));
    return Value{{"role", "user"}, {"content", std::move(blocks)}};
  }
  if (const auto* m = std::get_if<formats::AssistantMessage>(&message)) {
    Value blocks = Value::array();
    if (!m->content.empty()) blocks.push_back(text_block(m->content));
    for (std::size_t i = 0; i < m->tool_calls.size(); ++i) {
      blocks.push_back(tool_use_block(m->tool_calls[i], i));
    }
    if (blocks.empty()) blocks.push_back(text_block(""));
    return Value{{"role", "assistant"}, {"content", std::move(blocks)}};
  }
  if (const auto* m = std::get_if<formats::ToolResultMessage>(&message)) {
    Value result = {
        {"type", "tool_result"}, {"tool_use_id", m->tool_use_id}, {"content", m->content}};
    return Value{{"role", "user"}, {"content", Value::array({std::move(result)})}};
  }
  return std::nullopt;
}

// The "max_tokens" sent: with a thinking budget at or above the limit, the budget would leave
// the answer no room (and the provider refuses it), so the limit becomes their saturated sum.
std::uint64_t sent_max_tokens(const ProtocolRequest& r) {
  if (r.budget_tokens == 0 || r.budget_tokens < r.max_tokens) return r.max_tokens;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - r.max_tokens;
  return r.budget_tokens > room ? std::numeric_limits<std::uint64_t>::max()
                                : r.max_tokens + r.budget_tokens;
}

Value system_member(const std::string& system, bool cache_control) {
  if (!cache_control) return system;
  Value block = text_block(system);
  block["cache_control"] = caching_mark();
  return Value::array({std::move(block)});
}

// A content block as a whole reply's "content" and a streamed block start's "content_block" or
// block delta's "delta" carry it, read as it comes. What a reply's block adds to the answer is
// decided once it has been read in full, so that of a repeated key the last one counts.
struct BlockParts {
  std::optional<std::string> type, text, thinking, id, name, partial_json;
  std::optional<Value> input;  // present with any value; its members are the call's arguments
};

json::ReadStatus read_block(json::Deserializer& de, BlockParts& block) {
  for (auto* text :
       {&block.type, &block.text, &block.thinking, &block.id, &block.name, &block.partial_json}) {
    text->reset();
  }
  block.input.reset();
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "type") return read_text(value, block.type);
    if (key == "text") return read_text(value, block.text);
    if (key == "thinking") return read_text(value, block.thinking);
    if (key == "id") return read_text(value, block.id);
    if (key == "name") return read_text(value, block.name);
    if (key == "partial_json") return read_text(value, block.partial_json);
    if (key == "input") return json::read_any_value(value, block.input.emplace());
    return skip_value(value);
  });
}

// The members of a whole reply that its answer is made of.
struct ReplyParts {
  std::vector<BlockParts> blocks;  // of "content" when it is an array
  std::optional<formats::TokenUsage> usage;
};

json::ReadStatus read_reply_usage(json::Deserializer& de, formats::TokenUsage& usage) {
  usage = {};
  if (auto s = read_counts(de, "input_tokens", usage.prompt_tokens, "output_tokens",
                           usage.completion_tokens);
      !s) {
    return s;
  }
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  if (usage.total_tokens < usage.prompt_tokens) {
    usage.total_tokens = std::numeric_limits<std::uint64_t>::max();
  }
  return json::read_ok();
}

json::ReadStatus read_reply(json::Deserializer& de, ReplyParts& parts) {
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "usage") return read_reply_usage(value, parts.usage.emplace());
    if (key != "content") return skip_value(value);
    parts.blocks.clear();
    return read_array(value, [&](std::size_t, json::Deserializer& element) {
      return read_block(element, parts.blocks.emplace_back());
    });
  });
}

struct ReplyContent {
  ProtocolReply reply;
  std::string thinking;
};

void add_reply_block(BlockParts& block, ReplyContent& out) {
  if (!block.type) return;
  if (*block.type == "text") {
    if (block.text) out.reply.text += *block.text;
  } else if (*block.type == "thinking") {
    if (block.thinking) {
      out.thinking += *block.thinking;
      core::trace_event(core::TraceLevel::debug, kTraceTarget, "extended thinking block",
                        {{"thinking_len", block.thinking->size()}});
    }
  } else if (*block.type == "tool_use") {
    if (!block.name || !block.input) return;
    formats::ToolCall call;
    call.id = std::move(block.id);
    call.name = std::move(*block.name);
    call.arguments = object_members(&*block.input);
    out.reply.tool_calls.push_back(std::move(call));
  }
}

// The named events of a messages stream that carry events of ours.
enum class StreamEventKind { message_start, message_delta, block_start, block_delta };

std::optional<StreamEventKind> stream_event_kind(std::string_view event) {
  if (event == "message_start") return StreamEventKind::message_start;
  if (event == "message_delta") return StreamEventKind::message_delta;
  if (event == "content_block_start") return StreamEventKind::block_start;
  if (event == "content_block_delta") return StreamEventKind::block_delta;
  return std::nullopt;
}

// The members of a streamed event that its events are made of, read as they come.
struct EventParts {
  std::uint64_t index = 0;
  BlockParts block;  // the "content_block" of a block start, or the "delta" of a block delta
  std::uint64_t input_tokens = 0, output_tokens = 0;
};

json::ReadStatus read_usage(json::Deserializer& de, EventParts& parts) {
  return read_counts(de, "input_tokens", parts.input_tokens, "output_tokens", parts.output_tokens);
}

json::ReadStatus read_message(json::Deserializer& de, EventParts& parts) {
  parts.input_tokens = parts.output_tokens = 0;
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    return key == "usage" ? read_usage(value, parts) : skip_value(value);
  });
}

json::ReadStatus read_stream_event(json::Deserializer& de, StreamEventKind kind,
                                   EventParts& parts) {
  using enum StreamEventKind;
  return read_object(de, [&](std::string_view key, json::Deserializer& value) {
    if (key == "index") return read_count(value, parts.index);
    if (key == "message" && kind == message_start) return read_message(value, parts);
    if (key == "usage" && kind == message_delta) return read_usage(value, parts);
    if ((key == "content_block" && kind == block_start) ||
        (key == "delta" && kind == block_delta)) {
      return read_block(value, parts.block);
    }
    return skip_value(value);
  });
}

void append_stream_events(StreamEventKind kind, EventParts& parts, std::vector<StreamEvent>& out) {
  BlockParts& block = parts.block;
  switch (kind) {
    case StreamEventKind::message_start:
    case StreamEventKind::message_delta:
      if (parts.input_tokens != 0 || parts.output_tokens != 0) {
        out.emplace_back(Usage{parts.input_tokens, parts.output_tokens});
      }
      return;
    case StreamEventKind::block_start:
      if (block.type == "tool_use" && block.name) {
        out.emplace_back(ToolCallStart{parts.index, std::move(block.id), std::move(*block.name)});
      }
      return;
    case StreamEventKind::block_delta:
      if (block.type == "text_delta" && block.text) {
        out.emplace_back(TextDelta{std::move(*block.text)});
      } else if (block.type == "input_json_delta" && block.partial_json) {
        out.emplace_back(ToolCallDelta{parts.index, std::move(*block.partial_json)});
      }
      return;
  }
}

class AnthropicProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return "/v1/messages"; }

  HeaderList headers(std::string_view api_key) const override {
    return header_list(http::HttpHeader{"x-api-key", std::string(api_key)},
                       http::HttpHeader{"anthropic-version", "2023-06-01"},
                       http::HttpHeader{"anthropic-beta", "prompt-caching-2024-07-31"},
                       http::HttpHeader{"Content-Type", "application/json"});
  }

  ProtocolBody build_body(const ProtocolRequest& r) const override {
    ProviderMessages messages = build_messages(r.conversation);
    const std::uint64_t estimate = estimate_message_tokens(messages.messages);
    Value body = {{"model", std::string(r.model)},
                  {"max_tokens", sent_max_tokens(r)},
                  {"messages", std::move(messages.messages)}};
    if (r.budget_tokens != 0) {
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", r.budget_tokens}};
    } else if (temperature_is_sent(r.temperature)) {
      body["temperature"] = r.temperature;
    }
    if (messages.system) body["system"] = system_member(*messages.system, r.cache_control);
    if (r.tools) {
      Value tools = *r.tools;
      if (r.cache_control && !tools.empty() && tools.back().is_object()) {
        tools.back()["cache_control"] = caching_mark();
      }
      body["tools"] = std::move(tools);
      body["tool_choice"] = {{"type", "auto"}};
    }
    if (r.stream) body["stream"] = true;
    return {json::to_compact(body), estimate};
  }

  Result<ProtocolReply, InferenceError> parse_response(std::string_view text) const override {
    ReplyParts parts;
    auto read = read_whole(text, [&](json::Deserializer& de) { return read_reply(de, parts); });
    if (!read) return Err(unreadable_reply(read.error().display()));
    ReplyContent content;
    for (BlockParts& block : parts.blocks) add_reply_block(block, content);
    ProtocolReply& reply = content.reply;
    if (reply.tool_calls.empty() && reply.text.empty() && !content.thinking.empty()) {
      core::trace_event(
          core::TraceLevel::warn, kTraceTarget,
          "response had only thinking blocks, using thinking content as text fallback",
          {{"thinking_len", content.thinking.size()}});
      reply.text = std::move(content.thinking);
    }
    reply.usage = parts.usage;
    return std::move(reply);
  }

  std::vector<StreamEvent> parse_stream_chunk(std::string_view event,
                                              std::string_view data) const override {
    std::vector<StreamEvent> events;
    anthropic_stream_event_events(event, data, events);
    return events;
  }

  ProviderMessages build_messages(const Conversation& c) const override {
    ProviderMessages out{{}, system_text_with_messages(c.system, c.messages)};
    if (!c.messages.empty()) {
      for (const auto& message : c.messages) {
        if (auto entry = message_entry(message)) out.messages.push_back(std::move(*entry));
      }
    } else if (!c.images.empty()) {
      Value blocks = Value::array();
      blocks.push_back(text_block(std::string(c.prompt)));
      for (const auto& block : c.images) blocks.push_back(content_block(block));
      out.messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});
    } else {
      out.messages.push_back({{"role", "user"}, {"content", std::string(c.prompt)}});
    }
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    return named_function_tools(tools, "input_schema");
  }

  bool supports_streaming() const override { return true; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view name() const override { return "anthropic"; }
};

}  // namespace

const ProtocolHandler& anthropic_protocol() {
  static const AnthropicProtocol instance;
  return instance;
}

void anthropic_stream_event_events(std::string_view event, std::string_view data,
                                   std::vector<StreamEvent>& out) {
  const auto kind = stream_event_kind(event);
  if (!kind) return;
  EventParts parts;
  auto read = [&](json::Deserializer& de) { return read_stream_event(de, *kind, parts); };
  if (read_whole_text(data, read)) append_stream_events(*kind, parts, out);
}

}  // namespace kel::inference::remote
