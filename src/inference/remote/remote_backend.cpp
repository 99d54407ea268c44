#include "inference/remote/remote_backend.h"

#include "core/trace.h"
#include "inference/remote/prompt_truncation.h"
#include "inference/remote/provider_request.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

namespace {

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

// Outside the coroutine: g++ 12 cannot build an initializer list inside one.
void open_remote_call_span(std::optional<core::TraceSpan>& span,
                           const formats::ModelSchema& schema) {
  if (!core::tracing_enabled()) return;
  span.emplace(core::TraceLevel::info, "kel_inference::remote", "inference.remote_call",
               core::TraceFieldArgs{{"model", schema.name}, {"provider", schema.provider}});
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
  std::string prompt =
      schema.context_length == 0
          ? std::move(request.prompt)
          : truncate_prompt_to_context_window(request.prompt, request.system, request.tools,
                                              request.max_tokens, schema.context_length);
  ProtocolRequest protocol_request;
  protocol_request.model = remote_api_model_name(schema);
  protocol_request.conversation = {messages, prompt, optional_view(request.system), images};
  if (request.tools) protocol_request.tools = handler.build_tools(*request.tools);
  protocol_request.temperature = request.temperature;
  protocol_request.max_tokens = request.max_tokens;
  protocol_request.budget_tokens = request.budget_tokens;
  protocol_request.cache_control = request.cache_control;

  std::optional<core::TraceSpan> span;
  open_remote_call_span(span, schema);
  auto reply =
      co_await remote_protocol_request(*this, schema, *endpoint, std::move(protocol_request));
  if (!reply) co_return Err(std::move(reply).error());
  repair_done_calls(*reply);
  co_return std::move(*reply);
}

async::Task<Result<async::Receiver<StreamItem>, InferenceError>> RemoteBackend::execute_stream(
    const formats::ModelSchema& schema, RemoteStreamRequest request) {
  co_return co_await remote_execute_stream(*this, schema, std::move(request));
}

}  // namespace kel::inference::remote
