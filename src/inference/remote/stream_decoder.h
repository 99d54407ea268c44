// StreamDecoder: the events of a streamed reply's body, pushed in the pieces it arrives in.
//
// Each piece goes through the framer (blocks, carried-over characters, the pending bound), the
// block decoder and the protocol handler's chunk decoding (`parse_stream_chunk`, appending into
// one list kept for the whole body). `complete` tells whether the protocol's sign of a complete
// reply has been met (OpenAI's "[DONE]" or a `finish_reason`, Anthropic's "message_stop"): a body
// that ends before it was cut. `ended` tells whether its last sign was ("[DONE]",
// "message_stop"): nothing after it is decoded. A provider's error event (Anthropic's "error"
// event, or data that gives no event and is an object with a non-null "error" member or "type":
// "error") ends the decoding too: the events before it are handed out, and `provider_error`
// holds its data.
//
// What the events hold for the consumer to collect is bounded as a whole reply's body is, by
// `http::kMaxReplyBodyBytes`: their texts (answer text, tool-call names, ids and arguments), and
// `kToolCallBytes` for each tool call they name, since every call costs its consumer entries of
// its own however short its texts. The push that passes the bound fails, so no peer makes a
// stream hold more, however long it goes on. Once its buffers have grown to the longest event, a
// push allocates only what the events themselves hold (the chunk decoders read the members they
// need in place, see member_reader.h) and one entry per tool call. A byte-sized piece inside a
// line costs its append. Owned by one task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "inference/remote/protocol_handler.h"
#include "inference/remote/sse_framer.h"
#include "inference/remote/stream_events.h"

namespace kel::inference::remote {

// What a tool call counts against the bound beside its texts: more than the entries that the
// decoder and the consumer's accumulator keep for it.
inline constexpr std::size_t kToolCallBytes = 512;

class StreamDecoder {
 public:
  // `handler` outlives the decoder (the handlers are the table's shared instances).
  explicit StreamDecoder(const ProtocolHandler& handler) : handler_(&handler) {}

  // The events completed by `piece`, in order; the caller may move them out. They stay until the
  // next push. An error once an event grows past the framer's bound, or what the events hold
  // together past the cap. Nothing more is decoded once the last sign of the end or a provider's
  // error event was met.
  Result<std::span<StreamEvent>> push(std::string_view piece) {
    if (stopped_) return std::span<StreamEvent>();
    if (piece.size() == 1 && framer_.take_byte(piece[0])) return std::span<StreamEvent>();
    return push_lines(piece);
  }

  // The data of the provider's error event that ended the stream, once one was met.
  const std::optional<std::string>& provider_error() const { return provider_error_; }

  // Whether an event so far was the protocol's sign that the reply is complete.
  bool complete() const { return sign_ != StreamSign::none; }
  // Whether an event so far was the protocol's last.
  bool ended() const { return sign_ == StreamSign::ended; }

 private:
  Result<std::span<StreamEvent>> push_lines(std::string_view piece);
  std::span<StreamEvent> decode(std::span<const std::string_view> blocks);
  void count(const StreamEvent& event);
  std::string over_cap_reason() const;

  const ProtocolHandler* handler_;
  SseFramer framer_;
  std::vector<SseEventView> records_;
  std::vector<StreamEvent> events_;
  std::optional<std::string> provider_error_;
  std::size_t text_bytes_ = 0;                    // the texts of every event so far
  std::unordered_set<std::uint64_t> tool_calls_;  // the indices they named
  StreamSign sign_ = StreamSign::none;            // the strongest so far
  bool stopped_ = false;  // the last sign or a provider's error event was met: nothing more comes
};

}  // namespace kel::inference::remote
