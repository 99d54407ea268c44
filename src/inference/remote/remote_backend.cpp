#include "inference/remote/remote_backend.h"

#include "inference/remote/provider_request.h"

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

// Both run as the one coroutine of their exchange, which holds the request.
async::Task<Result<ProtocolReply, InferenceError>> RemoteBackend::execute_request(
    const formats::ModelSchema& schema, RemoteRequest request) {
  return remote_protocol_request(*this, schema, std::move(request));
}

async::Task<Result<async::Receiver<StreamItem>, InferenceError>> RemoteBackend::execute_stream(
    const formats::ModelSchema& schema, RemoteStreamRequest request) {
  return remote_execute_stream(*this, schema, std::move(request));
}

}  // namespace kel::inference::remote
