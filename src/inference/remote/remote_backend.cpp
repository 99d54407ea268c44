#include "inference/remote/remote_backend.h"

#include <chrono>
#include <span>

#include "core/http/http_client.h"
#include "core/http_status.h"
#include "core/time.h"
#include "core/trace.h"
#include "inference/remote/prompt_truncation.h"
#include "inference/remote/protocol_table.h"
#include "inference/remote/remote_endpoint.h"
#include "inference/remote/stream_decoder.h"

namespace kel::inference::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVideoDetail =
    "this remote protocol has no native video input path; route to a provider that implements "
    "ProtocolHandler::supports_video() (Gemini)";
constexpr std::string_view kAudioDetail =
    "this remote protocol has no native audio input path; route to a provider that implements "
    "ProtocolHandler::supports_audio() (Gemini)";
constexpr std::size_t kDoneResultKeptBytes = 50;

bool is_video(const formats::ContentBlock& b) {
  return std::holds_alternative<formats::VideoPathBlock>(b) ||
         std::holds_alternative<formats::VideoUrlBlock>(b) ||
         std::holds_alternative<formats::VideoBase64Block>(b);
}

bool is_audio(const formats::ContentBlock& b) {
  return std::holds_alternative<formats::AudioPathBlock>(b) ||
         std::holds_alternative<formats::AudioUrlBlock>(b) ||
         std::holds_alternative<formats::AudioBase64Block>(b);
}

template <class Pred>
bool any_block(const std::vector<formats::ContentBlock>& blocks,
               const std::vector<formats::Message>& messages, Pred pred) {
  for (const auto& block : blocks) {
    if (pred(block)) return true;
  }
  for (const auto& message : messages) {
    const auto* multimodal = std::get_if<formats::UserMultimodalMessage>(&message);
    if (multimodal == nullptr) continue;
    for (const auto& block : multimodal->content) {
      if (pred(block)) return true;
    }
  }
  return false;
}

// The texts of failures.

// "150s", or "300ms" for a limit that is not whole seconds (tests shorten the limits).
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

InferenceError failure(std::string text) {
  return InferenceError::inference(std::move(text));
}

std::string api_returned(std::uint16_t status, std::string_view body) {
  return "API returned " + core::status_line_text(status) + ": " + std::string(body);
}

bool marks_rate_limit(std::string_view body) {
  return body.find("429") != std::string_view::npos ||
         body.find("RESOURCE_EXHAUSTED") != std::string_view::npos;
}

// The client's error text with the address as it may be shown, where the key travels in it.
std::string client_error(std::string error, const RequestAddress& address, const LeasedKey& key) {
  if (!address.shown || key.key.empty()) return error;
  const std::string redacted = http::redact_secrets(address.url, {std::string(key.key)});
  for (std::size_t at = error.find(redacted); at != std::string::npos;
       at = error.find(redacted, at + address.shown->size())) {
    error.replace(at, redacted.size(), *address.shown);
  }
  return error;
}

// An error reply's body as its error shows it: redacted of the request's secrets and cut; and
// whether the whole body read, not only the quote, names a rate limit.
struct QuotedBody {
  std::string text;
  bool rate_limited = false;
};

QuotedBody quoted_body(const http::HttpStream& stream, const http::BodyText& body) {
  std::string redacted = http::redact_secrets(body.text, stream.secrets());
  const bool rate_limited = marks_rate_limit(redacted);
  return {http::quote_redacted_text(std::move(redacted), body.cut), rate_limited};
}

// What whole and streamed requests share: the key, the address, the POST and its head.

const std::optional<std::string>& api_version_of(const formats::ModelSchema& schema) {
  static const std::optional<std::string> none;
  const auto* api = std::get_if<formats::RemoteApiSource>(&schema.source);
  return api != nullptr ? api->api_version : none;
}

// Leases the key of one request; the refusal of a key that cannot travel in a request ends the
// lease at once.
Result<KeyLease, InferenceError> lease_key(RemoteBackend& backend,
                                           const formats::ModelSchema& schema,
                                           std::string_view endpoint) {
  auto leased = lease_api_key(backend.shared_key_pools(), schema, endpoint);
  if (!leased) return Err(std::move(leased).error());
  KeyLease lease = std::move(leased.value());
  if (auto refusal = refuse_unsafe_key(lease.key())) {
    lease.release();
    return Err(std::move(*refusal));
  }
  return lease;
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The URL a request is sent to. An address shown as sent gives it up, since only an address with
// the key in it is read again (to show the client's errors without the key).
std::string take_sent_url(RequestAddress& address) {
  return address.shown ? address.url : std::move(address.url);
}

http::HttpRequest post_request(std::string url, HeaderList headers, std::string body,
                               const LeasedKey& key, const RemoteLimits& limits) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  if (!key.key.empty()) request.secrets.emplace_back(key.key);
  request.limits = {limits.connect, limits.idle, limits.total};
  return request;
}

// POSTs `body` with the handler's headers and waits for the response head under the head
// deadline; `what` names the exchange in the deadline's text ("request", "stream request"). A
// failure ends the lease. The URL goes into the request as `take_sent_url` gives it.
async::Task<Result<http::HttpStream, InferenceError>> send_post(const RemoteLimits& limits,
                                                                RequestAddress& address,
                                                                const ProtocolHandler& handler,
                                                                std::string body, KeyLease& lease,
                                                                std::string_view what) {
  http::HttpRequest request = post_request(take_sent_url(address), handler.headers(lease.key().key),
                                           std::move(body), lease.key(), limits);
  auto head =
      co_await async::timeout(limits.head_deadline, http::http_open_stream(std::move(request)));
  if (head && head.value()) co_return std::move(head.value().value());
  lease.release();
  if (!head) {
    co_return Err(failure(std::string(what) + " timed out after " +
                          limit_text(limits.head_deadline) + " (async runtime safety timeout)"));
  }
  co_return Err(failure("HTTP error: " +
                        client_error(std::move(head.value()).error(), address, lease.key())));
}

// Whole requests.

// Outside the coroutines: g++ 12 cannot build an initializer list inside one.
void open_remote_call_span(std::optional<core::TraceSpan>& span,
                           const formats::ModelSchema& schema) {
  if (!core::tracing_enabled()) return;
  span.emplace(core::TraceLevel::info, "kel_inference::remote", "inference.remote_call",
               core::TraceFieldArgs{{"model", schema.name}, {"provider", schema.provider}});
}

void trace_request(const RequestAddress& address, std::string_view model) {
  core::trace_event(core::TraceLevel::debug, "kel_inference::remote", "protocol handler request",
                    {{"url", address.display()}, {"model", model}});
}

// The body of a whole reply: a whole 2xx body up to the cap, else enough to quote; taken at once
// when it came in full with the head, else read within the body deadline. A failure ends the
// lease.
async::Task<Result<http::BodyText, InferenceError>> read_reply_body(http::HttpStream& stream,
                                                                    const RemoteLimits& limits,
                                                                    const RequestAddress& address,
                                                                    KeyLease& lease) {
  const std::size_t kept =
      is_success(stream.status()) ? http::kMaxReplyBodyBytes : http::kQuoteReadBytes;
  std::optional<Result<http::BodyText>> read;
  if (auto rest = stream.rest_if_ended()) {
    if (*rest) {
      read.emplace(http::cut_body(std::move(rest->value()), kept));
    } else {
      read.emplace(Err(std::move(*rest).error()));
    }
  } else {
    auto timed = co_await async::timeout(limits.body_deadline, http::read_body_up_to(stream, kept));
    if (!timed) {
      lease.release();
      co_return Err(
          failure("response body read timed out after " + limit_text(limits.body_deadline)));
    }
    read.emplace(std::move(timed.value()));
  }
  if (!*read) {
    lease.release();
    co_return Err(
        failure("read body: " + client_error(std::move(*read).error(), address, lease.key())));
  }
  co_return std::move(read->value());
}

// One POST of `request` with a leased key: the handler's address, headers and body, the key's
// statistics, and the decoded reply, its usage's `context_window` set to the model's.
async::Task<Result<ProtocolReply, InferenceError>> remote_protocol_request(
    RemoteBackend& backend, const formats::ModelSchema& schema, const RemoteEndpoint& endpoint,
    const ProtocolHandler& handler, const ProtocolRequest& request) {
  auto leased = lease_key(backend, schema, endpoint.endpoint);
  if (!leased) co_return Err(std::move(leased).error());
  KeyLease lease = std::move(leased.value());
  const Clock::time_point start = Clock::now();
  RequestAddress address = handler.request_address(endpoint.endpoint, request.model,
                                                   lease.key().key, api_version_of(schema));
  ProtocolBody body = handler.build_body(request);
  trace_request(address, request.model);
  const RemoteLimits& limits = backend.limits();

  auto opened =
      co_await send_post(limits, address, handler, std::move(body.text), lease, "request");
  if (!opened) co_return Err(std::move(opened).error());
  http::HttpStream stream = std::move(opened.value());
  auto read = co_await read_reply_body(stream, limits, address, lease);
  if (!read) co_return Err(std::move(read).error());
  const http::BodyText reply_body = std::move(read.value());
  const std::uint64_t latency_ms = core::elapsed_whole_ms(start, Clock::now());

  if (!is_success(stream.status())) {
    const QuotedBody quoted = quoted_body(stream, reply_body);
    lease.record_failure(quoted.rate_limited);
    co_return Err(failure(api_returned(stream.status(), quoted.text)));
  }
  if (reply_body.cut) {
    lease.record_failure(false);
    co_return Err(failure("read body: " + http::too_long_reason(http::kMaxReplyBodyBytes)));
  }
  lease.record_success(latency_ms, body.estimated_input_tokens, 0);
  auto reply = handler.parse_response(reply_body.text);
  if (!reply) co_return Err(std::move(reply).error());
  if (reply->usage) reply->usage->context_window = schema.context_length;
  co_return std::move(*reply);
}

// Streams.

// The next piece of a stream's body; none once `deadline`, when there is one, passed first.
async::Task<std::optional<Result<std::optional<std::string>>>> next_chunk_before(
    http::HttpStream& response, std::optional<Clock::time_point> deadline) {
  if (!deadline) co_return co_await response.next_chunk();
  auto chunk = co_await async::timeout(*deadline - Clock::now(), response.next_chunk());
  if (!chunk) co_return std::nullopt;
  co_return std::move(chunk.value());
}

// A stream's end, clean or not, by what it delivered and whether its reply was complete.
std::optional<InferenceError> end_of_events(bool delivered, bool complete) {
  if (!delivered) return failure("the stream ended without any event");
  if (!complete) return failure("the stream ended before its end");
  return std::nullopt;
}

// Sends the events of a streamed reply's body, decoded by `handler`, until the stream ends: at
// the protocol's last sign of the end, at the end of the body, once `usage_wait` has passed after
// the answer was complete (a read error then ends the wait too), or with its consumer gone. The
// error it ends with, for the consumer; none for a clean end.
async::Task<std::optional<InferenceError>> relay_stream_events(
    http::HttpStream& response, async::Sender<StreamItem>& sender, const ProtocolHandler& handler,
    std::chrono::milliseconds usage_wait) {
  StreamDecoder decoder(handler);
  bool delivered = false;
  std::optional<Clock::time_point> usage_deadline;  // set once the answer is complete
  while (true) {
    auto next = co_await next_chunk_before(response, usage_deadline);
    if (!next) co_return end_of_events(delivered, true);
    Result<std::optional<std::string>>& chunk = *next;
    if (!chunk && !decoder.complete()) co_return failure("read body: " + std::move(chunk).error());
    if (!chunk || !chunk.value()) co_return end_of_events(delivered, decoder.complete());
    auto events = decoder.push(*chunk.value());
    if (!events) co_return failure(std::move(events).error());
    for (StreamEvent& event : events.value()) {
      delivered = true;
      StreamItem item(std::move(event));
      const bool sent = co_await sender.send(std::move(item));
      if (!sent) co_return std::nullopt;
    }
    // A body of keep-alives alone never sends: the consumer's going is looked for here too.
    if (sender.receiver_gone()) co_return std::nullopt;
    if (decoder.provider_error()) {
      co_return failure("the provider reported an error: " +
                        http::quote_peer_text(*decoder.provider_error(), response.secrets()));
    }
    if (decoder.ended()) co_return end_of_events(delivered, true);
    if (decoder.complete() && !usage_deadline) usage_deadline = Clock::now() + usage_wait;
  }
}

// Reads the body of a streamed reply into events, decoded by `handler`, as
// `remote_execute_stream` says. The transfer is ended before the stream's end reaches its
// consumer, so a peer that keeps the connection open past the end holds nothing; the lease is
// given back at the end.
async::Task<void> remote_stream_reader(http::HttpStream response, async::Sender<StreamItem> sender,
                                       const ProtocolHandler& handler, KeyLease lease,
                                       std::chrono::milliseconds usage_wait) {
  std::optional<InferenceError> failed =
      co_await relay_stream_events(response, sender, handler, usage_wait);
  { const http::HttpStream ended = std::move(response); }
  if (failed) {
    // Built before the send: g++ 12 destroys temporaries of a co_await operand too early.
    StreamItem item = Err(std::move(*failed));
    co_await sender.send(std::move(item));
  }
  lease.release();
}

std::optional<std::span<const json::Value>> optional_span(
    const std::optional<std::vector<json::Value>>& list) {
  if (!list) return std::nullopt;
  return std::span<const json::Value>(*list);
}

}  // namespace

RemoteBackend::RemoteBackend(RemoteLimits limits)
    : limits_(limits), key_pools_(std::make_shared<KeyPools>()) {}

std::optional<InferenceError> refuse_unsupported_media(
    const ProtocolHandler& handler, const std::vector<formats::ContentBlock>& blocks,
    const std::vector<formats::Message>& messages) {
  if (!handler.supports_video() && any_block(blocks, messages, is_video)) {
    return InferenceError::unsupported("video-content-block", handler.name(), kVideoDetail);
  }
  if (!handler.supports_audio() && any_block(blocks, messages, is_audio)) {
    return InferenceError::unsupported("audio-content-block", handler.name(), kAudioDetail);
  }
  return std::nullopt;
}

void repair_done_calls(ProtocolReply& reply) {
  if (reply.text.empty()) return;
  for (auto& call : reply.tool_calls) {
    if (call.name != "done") continue;
    auto it = call.arguments.find("result");
    const std::size_t length = it != call.arguments.end() && it->second.is_string()
                                   ? it->second.get_ref<const std::string&>().size()
                                   : 0;
    if (length >= kDoneResultKeptBytes || reply.text.size() <= length) continue;
    call.arguments["result"] = reply.text;
  }
}

// The one coroutine of its exchange, which holds the request that the protocol request views.
async::Task<Result<ProtocolReply, InferenceError>> RemoteBackend::execute_request(
    const formats::ModelSchema& schema, RemoteRequest request) {
  auto endpoint = remote_endpoint_of_schema(schema);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  const ProtocolHandler& handler = protocol_handler_for(endpoint->protocol);
  const std::vector<formats::ContentBlock> images =
      request.images ? std::move(*request.images) : std::vector<formats::ContentBlock>{};
  const std::vector<formats::Message> messages =
      request.messages ? std::move(*request.messages) : std::vector<formats::Message>{};
  if (auto refusal = refuse_unsupported_media(handler, images, messages)) {
    co_return Err(std::move(*refusal));
  }
  std::optional<std::string> truncated;
  if (schema.context_length != 0) {
    fit_system_to_context_window(request.system, request.prompt, request.tools, request.max_tokens,
                                 schema.context_length);
    truncated = truncate_prompt_to_context_window(request.prompt, request.system, request.tools,
                                                  request.max_tokens, schema.context_length);
  }
  const std::string_view prompt = truncated ? *truncated : request.prompt;
  ProtocolRequest protocol_request;
  protocol_request.model = remote_api_model_name(schema);
  protocol_request.conversation = {messages, prompt, optional_view(request.system), images};
  protocol_request.tools = optional_span(request.tools);
  protocol_request.temperature = request.temperature;
  protocol_request.max_tokens = request.max_tokens;
  protocol_request.budget_tokens = request.budget_tokens;
  protocol_request.cache_control = request.cache_control;

  std::optional<core::TraceSpan> span;
  open_remote_call_span(span, schema);
  auto reply =
      co_await remote_protocol_request(*this, schema, *endpoint, handler, protocol_request);
  if (!reply) co_return Err(std::move(reply).error());
  repair_done_calls(*reply);
  co_return std::move(*reply);
}

// The one coroutine of its exchange, which holds the request.
async::Task<Result<async::Receiver<StreamItem>, InferenceError>> remote_execute_stream(
    RemoteBackend& backend, const formats::ModelSchema& schema, RemoteStreamRequest request) {
  auto endpoint = remote_endpoint_of_schema(schema);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  auto leased = lease_key(backend, schema, endpoint->endpoint);
  if (!leased) co_return Err(std::move(leased).error());
  KeyLease lease = std::move(leased.value());
  const std::string_view model = remote_api_model_name(schema);
  const ProtocolHandler& handler = protocol_handler_for(endpoint->protocol);
  const std::vector<formats::ContentBlock> blocks = request.content_blocks
                                                        ? std::move(*request.content_blocks)
                                                        : std::vector<formats::ContentBlock>{};
  if (auto refusal = refuse_unsupported_media(handler, blocks, {})) {
    lease.release();
    co_return Err(std::move(*refusal));
  }
  // A stream's prompt is never cut, but its system text gives way as a whole request's does.
  if (schema.context_length != 0)
    fit_system_to_context_window(request.system, request.prompt, request.tools, request.max_tokens,
                                 schema.context_length);
  const ProviderMessages messages =
      handler.build_messages({{}, request.prompt, optional_view(request.system), blocks});
  std::optional<std::vector<json::Value>> tools;
  if (request.tools) tools = handler.build_tools(*request.tools);
  if (!handler.supports_streaming()) {
    lease.release();
    co_return Err(failure("streaming not supported for " +
                          std::string(protocol_display_name(endpoint->protocol)) + " protocol"));
  }
  RequestAddress address =
      handler.request_address(endpoint->endpoint, model, lease.key().key, api_version_of(schema));
  const ProtocolStreamRequest stream_request{model,
                                             messages,
                                             optional_span(tools),
                                             optional_view(request.tool_choice),
                                             request.temperature,
                                             request.max_tokens};
  std::string body = handler.build_stream_body(stream_request);
  auto opened = co_await send_post(backend.limits(), address, handler, std::move(body), lease,
                                   "stream request");
  if (!opened) co_return Err(std::move(opened).error());
  http::HttpStream stream = std::move(opened.value());
  if (!is_success(stream.status())) {
    // The error body is read under the same deadline as a whole reply's; an unreadable or late
    // one is quoted as empty.
    auto read = co_await async::timeout(backend.limits().body_deadline,
                                        http::read_body_up_to(stream, http::kQuoteReadBytes));
    lease.release();
    const std::string quoted =
        read && read.value() ? quoted_body(stream, read.value().value()).text : std::string();
    co_return Err(failure(api_returned(stream.status(), quoted)));
  }
  auto [sender, receiver] = async::make_channel<StreamItem>(kStreamChannelCapacity);
  auto detached = async::spawn(remote_stream_reader(std::move(stream), std::move(sender), handler,
                                                    std::move(lease), backend.limits().usage_wait));
  co_return std::move(receiver);
}

}  // namespace kel::inference::remote
