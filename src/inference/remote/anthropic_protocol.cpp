#include "inference/remote/anthropic_protocol.h"

#include <limits>
#include <string>

#include "core/json/reader.h"
#include "core/trace.h"
#include "inference/remote/member_reader.h"
#include "inference/remote/member_writer.h"
#include "inference/remote/provider_json.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

namespace {

using json::Value;

constexpr std::string_view kTraceTarget = "kel_inference::protocol";

// Tool definitions as named functions (`named_function`), the last one sent with the caching
// mark when `cache_last`.
template <class Out>
void write_tools(Out& w, std::span<const Value> tools, bool cache_last) {
  std::size_t marked = tools.size();
  while (cache_last && marked > 0 && !named_function(tools[marked - 1])) --marked;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::optional<NamedFunction> function = named_function(tools[i]);
    if (!function) continue;
    w.begin_object();
    if (cache_last && i + 1 == marked) {
      key<"cache_control">(w).begin_object();
      key<"type">(w).string("ephemeral");
      w.end_object();
    }
    key<"description">(w).string(function->description);
    key<"input_schema">(w);
    function_schema(w, function->parameters);
    key<"name">(w).value(*function->name);
    w.end_object();
  }
}

// The conversation in this protocol's form, written once for a body's text and for
// `build_messages` (member_writer.h); `tokens` gathers the input-token estimate of the messages
// written. System messages have no message of their own: their text joins the system text.
template <class Out>
struct MessageWriter {
  Out& w;
  std::uint64_t& tokens;

  void block(const formats::ContentBlock& block) {
    if (const auto* b = std::get_if<formats::TextBlock>(&block)) return typed_text(w, b->text);
    if (const auto* b = std::get_if<formats::ImageBase64Block>(&block)) {
      w.begin_object();
      key<"source">(w).begin_object();
      key<"data">(w).string(b->data);
      key<"media_type">(w).string(b->media_type);
      key<"type">(w).string("base64");
      w.end_object();
      key<"type">(w).string("image");
      w.end_object();
      return;
    }
    if (const auto* b = std::get_if<formats::ImageUrlBlock>(&block)) {
      w.begin_object();
      key<"source">(w).begin_object();
      key<"type">(w).string("url");
      key<"url">(w).string(b->url);
      w.end_object();
      key<"type">(w).string("image");
      w.end_object();
      return;
    }
    // Video and audio are refused before a request reaches this protocol (it carries neither);
    // should one slip through, it is sent as an empty text rather than as a wrong media block.
    typed_text(w, "");
  }
  void tool_use(const formats::ToolCall& call, std::size_t position) {
    w.begin_object();
    if (call.id) {
      key<"id">(w).string(*call.id);
    } else {
      key<"id">(w).string("toolu_" + std::to_string(position));
    }
    key<"input">(w).value(arguments_object(call.arguments));
    key<"name">(w).string(call.name);
    key<"type">(w).string("tool_use");
    w.end_object();
  }

  // {"content": text, "role": "user"}.
  void user_text(std::string_view text) {
    w.begin_object();
    key<"content">(w).string(text);
    tokens += text.size() / 4;
    key<"role">(w).string("user");
    w.end_object();
  }
  // {"content": [blocks], "role": role}: the array is left open for the blocks, then closed.
  void open_blocks() {
    w.begin_object();
    key<"content">(w).begin_array();
  }
  void close_blocks(std::string_view role) {
    w.end_array();
    key<"role">(w).string(role);
    w.end_object();
  }

  void operator()(const formats::SystemMessage&) {}
  void operator()(const formats::UserMessage& m) { user_text(m.content); }
  void operator()(const formats::UserMultimodalMessage& m) {
    open_blocks();
    for (const auto& b : m.content) block(b);
    close_blocks("user");
  }
  void operator()(const formats::AssistantMessage& m) {
    open_blocks();
    if (!m.content.empty()) typed_text(w, m.content);
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) tool_use(m.tool_calls[i], i);
    if (m.content.empty() && m.tool_calls.empty()) typed_text(w, "");
    close_blocks("assistant");
  }
  void operator()(const formats::ToolResultMessage& m) {
    open_blocks();
    w.begin_object();
    key<"content">(w).string(m.content);
    key<"tool_use_id">(w).string(m.tool_use_id);
    key<"type">(w).string("tool_result");
    w.end_object();
    close_blocks("user");
  }

  // The conversation's messages, else its prompt (with its images as blocks after it), as the
  // elements of the array being written.
  void messages(const Conversation& c) {
    if (!c.messages.empty()) {
      for (const auto& message : c.messages) std::visit(*this, message);
    } else if (!c.images.empty()) {
      open_blocks();
      typed_text(w, c.prompt);
      for (const auto& b : c.images) block(b);
      close_blocks("user");
    } else {
      user_text(c.prompt);
    }
  }
};

template <class Out>
MessageWriter(Out&, std::uint64_t&) -> MessageWriter<Out>;

// The "max_tokens" sent: with a thinking budget at or above the limit, the budget would leave
// the answer no room (and the provider refuses it), so the limit becomes their saturated sum.
std::uint64_t sent_max_tokens(const ProtocolRequest& r) {
  if (r.budget_tokens == 0 || r.budget_tokens < r.max_tokens) return r.max_tokens;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - r.max_tokens;
  return r.budget_tokens > room ? std::numeric_limits<std::uint64_t>::max()
                                : r.max_tokens + r.budget_tokens;
}

// The body of `r` into `w`; the messages' input-token estimate into `tokens`.
void write_body(json::Writer& w, const ProtocolRequest& r, std::uint64_t& tokens) {
  const Conversation& c = r.conversation;
  const std::optional<std::string> system = system_text_with_messages(c.system, c.messages);
  w.begin_object();
  key<"max_tokens">(w).u64(sent_max_tokens(r));
  key<"messages">(w).begin_array();
  MessageWriter{w, tokens}.messages(c);
  w.end_array();
  key<"model">(w).string(r.model);
  if (r.stream) key<"stream">(w).boolean(true);
  if (system && !r.cache_control) key<"system">(w).string(*system);
  if (system && r.cache_control) {
    key<"system">(w).begin_array().begin_object();
    key<"cache_control">(w).begin_object();
    key<"type">(w).string("ephemeral");
    w.end_object();
    key<"text">(w).string(*system);
    key<"type">(w).string("text");
    w.end_object().end_array();
  }
  if (r.budget_tokens == 0 && temperature_is_sent(r.temperature)) {
    key<"temperature">(w).f64(r.temperature);
  }
  if (r.budget_tokens != 0) {
    key<"thinking">(w).begin_object();
    key<"budget_tokens">(w).u64(r.budget_tokens);
    key<"type">(w).string("enabled");
    w.end_object();
  }
  if (r.tools) {
    key<"tool_choice">(w).begin_object();
    key<"type">(w).string("auto");
    w.end_object();
    key<"tools">(w).begin_array();
    write_tools(w, *r.tools, r.cache_control);
    w.end_array();
  }
  w.end_object();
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

// The body of a streamed request into `w`: the system text beside the messages, no tool choice.
void write_stream_body(json::Writer& w, const ProtocolStreamRequest& r) {
  w.begin_object();
  key<"max_tokens">(w).u64(r.max_tokens);
  value_array(key<"messages">(w), r.messages.messages);
  key<"model">(w).string(r.model);
  key<"stream">(w).boolean(true);
  if (r.messages.system) key<"system">(w).string(*r.messages.system);
  if (temperature_is_sent(r.temperature)) key<"temperature">(w).f64(r.temperature);
  if (r.tools) value_array(key<"tools">(w), *r.tools);
  w.end_object();
}

class AnthropicProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return "/v1/messages"; }

  RequestAddress request_address(std::string_view endpoint, std::string_view, std::string_view,
                                 const std::optional<std::string>&) const override {
    return {join_endpoint_path(endpoint, chat_path()), std::nullopt};
  }

  HeaderList headers(std::string_view api_key) const override {
    return header_list(http::HttpHeader{"x-api-key", std::string(api_key)},
                       http::HttpHeader{"anthropic-version", "2023-06-01"},
                       http::HttpHeader{"anthropic-beta", "prompt-caching-2024-07-31"},
                       http::HttpHeader{"Content-Type", "application/json"});
  }

  // Written member by member, without a value of the whole body.
  ProtocolBody build_body(const ProtocolRequest& r) const override {
    return written_body([&](json::Writer& w, std::uint64_t& tokens) { write_body(w, r, tokens); });
  }

  std::string build_stream_body(const ProtocolStreamRequest& r) const override {
    return written_body([&](json::Writer& w, std::uint64_t&) { write_stream_body(w, r); }).text;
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

  // Only the named events that carry events of ours are read; "message_stop" ends the reply.
  StreamSign parse_stream_chunk(std::string_view event, std::string_view data,
                                std::vector<StreamEvent>& out) const override {
    const auto kind = stream_event_kind(event);
    if (!kind) return event == "message_stop" ? StreamSign::ended : StreamSign::none;
    EventParts parts;
    auto read = [&](json::Deserializer& de) { return read_stream_event(de, *kind, parts); };
    if (read_whole_text(data, read)) append_stream_events(*kind, parts, out);
    return StreamSign::none;
  }

  ProviderMessages build_messages(const Conversation& c) const override {
    ProviderMessages out{{}, system_text_with_messages(c.system, c.messages)};
    out.messages = written_values([&](json::ValueBuilder& b, std::uint64_t& tokens) {
      MessageWriter{b, tokens}.messages(c);
    });
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    return written_values(
        [&](json::ValueBuilder& b, std::uint64_t&) { write_tools(b, tools, false); });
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

}  // namespace kel::inference::remote
