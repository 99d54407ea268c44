// RemoteBackend: the one object through which the inference engine reaches remote model APIs.
// It holds the limits of every remote exchange and the API-key pools of all endpoints; the HTTP
// client behind it is the process-wide one (core/http), shared by every request.
//
// `execute_request` runs one whole generation; `remote_execute_stream` starts a streamed one and
// hands back the receiving end of a bounded channel of events, which a reader task fills.
// Neither retries: a failure goes back to the caller, which moves to its next model. Both may run
// any number of times at once, from any task. Every difference between providers is the
// protocol handler's (protocol_handler.h); the exchanges here are written once. Failure texts are
// the ones routing and the engine classify ("API returned {status}: {body}", "429" and
// "RESOURCE_EXHAUSTED" marking a rate limit); no key of 8 bytes or more ever appears in an error,
// an event or a file (a shorter one is not told from ordinary words, see http::redact_secrets).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/content_block.h"
#include "formats/message.h"
#include "formats/model_schema.h"
#include "inference/inference_error.h"
#include "inference/remote/key_pool.h"
#include "inference/remote/protocol_handler.h"
#include "inference/remote/stream_events.h"

namespace kel::inference::remote {

// Limits of remote exchanges; tests shorten them.
struct RemoteLimits {
  std::chrono::milliseconds connect{10'000};         // establishing the connection
  std::chrono::milliseconds idle{90'000};            // the longest silence of the server
  std::chrono::milliseconds total{120'000};          // a whole request, until its body is complete
  std::chrono::milliseconds head_deadline{150'000};  // sending and the response head
  std::chrono::milliseconds body_deadline{120'000};  // reading a whole reply's body
  std::chrono::milliseconds usage_wait{1'000};       // a stream's usage after its answer's finish
};

// One whole generation.
struct RemoteRequest {
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::vector<json::Value>> tools;
  std::optional<std::vector<formats::ContentBlock>> images;
  std::optional<std::vector<formats::Message>> messages;
  double temperature = -1;  // negative: none is sent
  std::uint64_t max_tokens = 0;
  std::uint64_t budget_tokens = 0;
  bool cache_control = false;
};

// One streamed generation.
struct RemoteStreamRequest {
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::vector<json::Value>> tools;
  std::optional<std::vector<formats::ContentBlock>> content_blocks;
  std::optional<std::string> tool_choice;
  double temperature = -1;
  std::uint64_t max_tokens = 0;
};

// What a stream delivers: events, and at most one error as its last item when the body fails
// part-way (a read error, the idle limit, an over-long event or reply, a body cut before its
// end). Only a stream that closes after events alone ended cleanly.
using StreamItem = Result<StreamEvent, InferenceError>;
inline constexpr std::size_t kStreamChannelCapacity = 64;

class RemoteBackend {
 public:
  explicit RemoteBackend(RemoteLimits limits = {});

  // Refuses media the protocol cannot carry, fits the system text and then the prompt to the
  // model's context window (prompt_truncation.h), and
  // runs the provider request (a leased key, one POST under the head and body deadlines, the
  // key's statistics, the decoded reply with the model's context window in its usage) inside
  // the "inference.remote_call" span; then repairs the reply's "done" calls.
  async::Task<Result<ProtocolReply, InferenceError>> execute_request(
      const formats::ModelSchema& schema, RemoteRequest request);

  const RemoteLimits& limits() const { return limits_; }
  KeyPools& key_pools() { return *key_pools_; }
  const std::shared_ptr<KeyPools>& shared_key_pools() const { return key_pools_; }

 private:
  RemoteLimits limits_;
  std::shared_ptr<KeyPools> key_pools_;
};

// Starts a streamed generation (the prompt sent whole, nothing repaired; a system text that does
// not fit the model's window beside it is cut or dropped): on a 2xx head a reader
// task is spawned and the receiving end of its channel returned. The reader sends the events of
// the body until it fails, carries the provider's error event, holds more than a whole reply
// may (stream_decoder.h), ends without any event, ends before the protocol's sign of a complete
// reply (each of these ends the stream with one error item, after the events before it), or
// ends complete, or the receiver is gone. A complete reply ends at the protocol's last event
// ("[DONE]", "message_stop"), or `usage_wait` after a `finish_reason` without one, whether or
// not the peer closes the connection: the reader then drops it. The key's lease is given back at
// the end.
async::Task<Result<async::Receiver<StreamItem>, InferenceError>> remote_execute_stream(
    RemoteBackend& backend, const formats::ModelSchema& schema, RemoteStreamRequest request);

// The refusal of a video (checked first) or audio block the handler cannot carry, among
// `blocks` and the blocks of multimodal user messages; none when everything may be sent.
std::optional<InferenceError> refuse_unsupported_media(
    const ProtocolHandler& handler, const std::vector<formats::ContentBlock>& blocks,
    const std::vector<formats::Message>& messages);

// Fills the "result" of every "done" call with the reply text when its own result is not a text
// of at least 50 bytes and the reply text is longer.
void repair_done_calls(ProtocolReply& reply);

}  // namespace kel::inference::remote
