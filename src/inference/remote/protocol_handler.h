// ProtocolHandler: everything that differs between the wire protocols of remote model providers
// (request address and headers, the bodies of whole and streamed requests, message and tool
// conversion, whole and streamed reply decoding, whether the protocol streams), behind one
// interface, so that the request code is written once and a provider is one implementation.
//
// Each implementation is one immutable, state-free instance shared by every request and thread;
// `protocol_handler_for` (protocol_table.h) picks it. Only `parse_response` fails: a reply that is
// not JSON or lacks the answer itself. Every other malformed input gives a neutral result (an
// empty text, no events). JSON objects built here are written with their keys in ascending byte
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "formats/content_block.h"
#include "formats/inference_result.h"
#include "formats/message.h"
#include "inference/inference_error.h"
#include "inference/remote/stream_events.h"

namespace kel::inference::remote {

using HeaderList = std::vector<http::HttpHeader>;  // in the order sent

// The list of `headers`, each moved in (a braced list would copy every name and value once more).
template <class... Headers>
HeaderList header_list(Headers&&... headers) {
  HeaderList list;
  list.reserve(sizeof...(headers));
  (list.push_back(std::forward<Headers>(headers)), ...);
  return list;
}

// A request's conversation as the caller holds it, which the handler converts to its own form:
// the messages, or when there are none the prompt with its images; the system text given beside
// them. Views only: what they look at outlives the request's conversion.
struct Conversation {
  std::span<const formats::Message> messages;
  std::string_view prompt;
  std::optional<std::string_view> system;
  std::span<const formats::ContentBlock> images;
};

// The text of an optional string as a view of it; none for none.
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// What a handler needs to write the body of a whole (non-streamed) request.
struct ProtocolRequest {
  std::string_view model;  // the name sent to the provider; Azure's deployment name
  Conversation conversation;
  // The caller's tool definitions, which the handler converts as `build_tools` does; absent: none.
  std::optional<std::span<const json::Value>> tools;
  double temperature = -1;  // negative (or NaN): none is sent
  std::uint64_t max_tokens = 0;
  std::uint64_t budget_tokens = 0;  // extended thinking; 0: none
  bool stream = false;
  bool cache_control = false;
};

// The decoded answer of a whole reply.
struct ProtocolReply {
  std::optional<formats::TokenUsage> usage;  // absent when the reply carries none
  std::string text;
  std::vector<formats::ToolCall> tool_calls;
};

// A whole request's body as compact JSON text, and the input-token estimate recorded for its key:
// a quarter of the bytes of the text content of each message sent (none for content in parts).
struct ProtocolBody {
  std::string text;
  std::uint64_t estimated_input_tokens = 0;
};

// The conversation in the provider's form, and the system text for protocols that carry it
// outside the messages.
struct ProviderMessages {
  std::vector<json::Value> messages;
  std::optional<std::string> system;
};

// What a handler needs to write the body of a streamed request: the conversation and the tools
// already in the provider's form (`build_messages`, `build_tools`), and the request's settings.
struct ProtocolStreamRequest {
  std::string_view model;  // the name sent to the provider; Azure's deployment name
  const ProviderMessages& messages;
  std::optional<std::span<const json::Value>> tools;  // converted; absent: none
  std::optional<std::string_view> tool_choice;        // absent: "auto" where the protocol sends one
  double temperature = -1;                            // negative: none is sent
  std::uint64_t max_tokens = 0;
};

// What one event of a streamed reply says of the reply's end.
enum class StreamSign {
  none,      // nothing: the reply goes on
  finished,  // the answer is complete, but the protocol may still send its usage after it
  ended,     // the protocol's last event: nothing follows it
};

// Where a request goes, and the same address as it may be shown (no key in it) where the two
// differ.
struct RequestAddress {
  std::string url;
  std::optional<std::string> shown;  // none: shown as sent

  const std::string& display() const { return shown ? *shown : url; }
};

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  virtual std::string_view chat_path() const = 0;
  // The address of a request with `api_key` to `model` at `endpoint` (the source's text, as
  // given), of both whole and streamed requests.
  virtual RequestAddress request_address(std::string_view endpoint, std::string_view model,
                                         std::string_view api_key,
                                         const std::optional<std::string>& api_version) const = 0;
  virtual HeaderList headers(std::string_view api_key) const = 0;
  virtual ProtocolBody build_body(const ProtocolRequest& request) const = 0;
  // The body of a streamed request as compact JSON text; asked only of a handler that streams.
  virtual std::string build_stream_body(const ProtocolStreamRequest& request) const = 0;
  virtual Result<ProtocolReply, InferenceError> parse_response(std::string_view body) const = 0;
  // Appends the events of one server-sent event (its name and data) to `out`, in the order they
  // are delivered; the stream decoder reuses one list for a whole body. Gives what the event
  // says of the end: a body that ends before a sign of it was cut.
  virtual StreamSign parse_stream_chunk(std::string_view event, std::string_view data,
                                        std::vector<StreamEvent>& out) const = 0;
  // The same events in a list of their own.
  std::vector<StreamEvent> parse_stream_chunk(std::string_view event, std::string_view data) const;
  virtual ProviderMessages build_messages(const Conversation& conversation) const = 0;
  virtual std::vector<json::Value> build_tools(const std::vector<json::Value>& tools) const = 0;
  virtual bool supports_streaming() const = 0;
  virtual bool supports_video() const = 0;
  virtual bool supports_audio() const = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace kel::inference::remote
