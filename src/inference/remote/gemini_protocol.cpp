#include "inference/remote/gemini_protocol.h"

#include <string>

#include "core/http/http_client.h"
#include "core/json/reader.h"
#include "core/text_match.h"
#include "inference/remote/member_reader.h"
#include "inference/remote/member_writer.h"
#include "inference/remote/provider_json.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

namespace {

using json::Value;

constexpr std::string_view kVideoMediaType = "video/mp4";
constexpr std::string_view kAudioMediaType = "audio/wav";
constexpr std::string_view kFileScheme = "file://";

// The conversation in this protocol's form, written once for a body's text and for
// `build_messages` (member_writer.h). No member of it counts toward the input-token estimate,
// which counts message texts held as a "content" member. System messages have no content of
// their own: their text joins the system instruction.
template <class Out>
struct ContentWriter {
  Out& w;

  void text_part(std::string_view text) {
    w.begin_object();
    key<"text">(w).string(text);
    w.end_object();
  }
  void inline_part(std::string_view data, std::string_view media_type) {
    w.begin_object();
    key<"inlineData">(w).begin_object();
    key<"data">(w).string(data);
    key<"mimeType">(w).string(media_type);
    w.end_object().end_object();
  }
  void file_part(std::string_view uri, std::string_view media_type) {
    w.begin_object();
    key<"fileData">(w).begin_object();
    key<"fileUri">(w).string(uri);
    key<"mimeType">(w).string(media_type);
    w.end_object().end_object();
  }

  void operator()(const formats::TextBlock& b) { text_part(b.text); }
  void operator()(const formats::ImageBase64Block& b) { inline_part(b.data, b.media_type); }
  void operator()(const formats::ImageUrlBlock& b) {
    file_part(b.url, gemini_image_media_type(b.url));
  }
  void operator()(const formats::VideoPathBlock& b) {
    file_part(std::string(kFileScheme) + b.path, kVideoMediaType);
  }
  void operator()(const formats::VideoUrlBlock& b) { file_part(b.url, kVideoMediaType); }
  void operator()(const formats::VideoBase64Block& b) { inline_part(b.data, b.media_type); }
  void operator()(const formats::AudioPathBlock& b) {
    file_part(std::string(kFileScheme) + b.path, kAudioMediaType);
  }
  void operator()(const formats::AudioUrlBlock& b) { file_part(b.url, kAudioMediaType); }
  void operator()(const formats::AudioBase64Block& b) { inline_part(b.data, b.media_type); }

  // {"parts": [parts], "role": role}: the array is left open for the parts, then closed.
  void open_parts() {
    w.begin_object();
    key<"parts">(w).begin_array();
  }
  void close_parts(std::string_view role) {
    w.end_array();
    key<"role">(w).string(role);
    w.end_object();
  }

  void operator()(const formats::SystemMessage&) {}
  void operator()(const formats::UserMessage& m) {
    open_parts();
    text_part(m.content);
    close_parts("user");
  }
  void operator()(const formats::UserMultimodalMessage& m) {
    open_parts();
    for (const auto& block : m.content) std::visit(*this, block);
    close_parts("user");
  }
  void operator()(const formats::AssistantMessage& m) {
    open_parts();
    if (!m.content.empty()) text_part(m.content);
    for (const auto& call : m.tool_calls) {
      w.begin_object();
      key<"functionCall">(w).begin_object();
      key<"args">(w).value(arguments_object(call.arguments));
      key<"name">(w).string(call.name);
      w.end_object().end_object();
    }
    close_parts("model");
  }
  void operator()(const formats::ToolResultMessage& m) {
    open_parts();
    w.begin_object();
    key<"functionResponse">(w).begin_object();
    key<"name">(w).string(m.tool_use_id);
    key<"response">(w).begin_object();
    key<"content">(w).string(m.content);
    w.end_object().end_object().end_object();
    close_parts("tool");
  }

  // The conversation's contents, else its prompt with its images as parts after it, as the
  // elements of the array being written.
  void contents(const Conversation& c) {
    if (!c.messages.empty()) {
      for (const auto& message : c.messages) std::visit(*this, message);
      return;
    }
    open_parts();
    text_part(c.prompt);
    for (const auto& block : c.images) std::visit(*this, block);
    close_parts("user");
  }
};

template <class Out>
ContentWriter(Out&) -> ContentWriter<Out>;

// Tool definitions as function declarations (`named_function`).
template <class Out>
void write_tools(Out& w, std::span<const Value> tools) {
  for (const Value& tool : tools) {
    const std::optional<NamedFunction> function = named_function(tool);
    if (!function) continue;
    w.begin_object();
    key<"description">(w).string(function->description);
    key<"name">(w).value(*function->name);
    key<"parameters">(w);
    function_schema(w, function->parameters);
    w.end_object();
  }
}

// The body of `r` into `w`.
void write_body(json::Writer& w, const ProtocolRequest& r) {
  const Conversation& c = r.conversation;
  const std::optional<std::string> system = system_text_with_messages(c.system, c.messages);
  w.begin_object();
  key<"contents">(w).begin_array();
  ContentWriter{w}.contents(c);
  w.end_array();
  key<"generationConfig">(w).begin_object();
  key<"maxOutputTokens">(w).u64(r.max_tokens);
  if (temperature_is_sent(r.temperature)) key<"temperature">(w).f64(r.temperature);
  w.end_object();
  if (system) {
    key<"systemInstruction">(w).begin_object();
    key<"parts">(w).begin_array();
    ContentWriter{w}.text_part(*system);
    w.end_array().end_object();
  }
  if (r.tools) {
    key<"toolConfig">(w).begin_object();
    key<"functionCallingConfig">(w).begin_object();
    key<"mode">(w).string("AUTO");
    w.end_object().end_object();
    key<"tools">(w).begin_array().begin_object();
    key<"functionDeclarations">(w).begin_array();
    write_tools(w, *r.tools);
    w.end_array().end_object().end_array();
  }
  w.end_object();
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
  std::optional<Value>& args = call->args ? call->args : call->arguments;
  formats::ToolCall out;
  out.name = std::move(*call->name);
  out.arguments = object_members(args ? &*args : nullptr);
  return out;
}

class GeminiProtocol final : public ProtocolHandler {
 public:
  std::string_view chat_path() const override { return ""; }

  // The key travels in the address's query; the address shown leaves its value out.
  RequestAddress request_address(std::string_view endpoint, std::string_view model,
                                 std::string_view api_key,
                                 const std::optional<std::string>&) const override {
    return {gemini_generate_content_url(endpoint, model, api_key),
            gemini_display_url(endpoint, model)};
  }

  HeaderList headers(std::string_view) const override {
    return header_list(http::HttpHeader{"Content-Type", "application/json"});
  }

  // Written member by member, without a value of the whole body.
  ProtocolBody build_body(const ProtocolRequest& r) const override {
    return written_body([&](json::Writer& w, std::uint64_t&) { write_body(w, r); });
  }

  // Never asked: this protocol does not stream.
  std::string build_stream_body(const ProtocolStreamRequest&) const override { return {}; }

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

  // Never asked: the protocol does not stream.
  StreamSign parse_stream_chunk(std::string_view, std::string_view,
                                std::vector<StreamEvent>&) const override {
    return StreamSign::none;
  }

  ProviderMessages build_messages(const Conversation& c) const override {
    ProviderMessages out{{}, system_text_with_messages(c.system, c.messages)};
    out.messages = written_values(
        [&](json::ValueBuilder& b, std::uint64_t&) { ContentWriter{b}.contents(c); });
    return out;
  }

  std::vector<Value> build_tools(const std::vector<Value>& tools) const override {
    return written_values([&](json::ValueBuilder& b, std::uint64_t&) { write_tools(b, tools); });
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
  return gemini_display_url(endpoint, model) + http::percent_encode(api_key);
}

std::string gemini_display_url(std::string_view endpoint, std::string_view model) {
  std::string url(trim_trailing_slashes(endpoint));
  url += "/v1beta/models/";
  url += http::percent_encode(model);
  url += ":generateContent?key=";
  return url;
}

std::string_view gemini_image_media_type(std::string_view url) {
  const auto ends_with = [url](std::string_view suffix) {
    return url.size() >= suffix.size() &&
           core::equal_ignoring_ascii_case(url.substr(url.size() - suffix.size()), suffix);
  };
  if (ends_with(".png")) return "image/png";
  if (ends_with(".webp")) return "image/webp";
  if (ends_with(".heic")) return "image/heic";
  if (ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

}  // namespace kel::inference::remote
