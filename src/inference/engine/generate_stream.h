// Streamed generation: the engine's starter, the consumer's end of a stream, and the local
// streaming task.
//
// `generate_stream` chooses the model as the generate road does (the request's, the preferred
// one, or the router's with its fallbacks; a given decision replaces the choice) and starts the
// first attempt: the remote backend's stream for a registered remote model, else the local task
// once the local model is loaded ("model not found: {}" for a name that is neither registered
// nor a local model). An attempt that fails before it delivered any event, at its start or as
// its first item, is followed by the next fallback at once, as the road does; once an event has
// been handed to the consumer, a failure ends the stream with its error, so no answer is stitched
// from two models. A named model has no fallbacks. When every attempt fails to start, the call
// fails with the last one's error.
//
// Every attempt is recorded once for its model and its circuit breaker (attempt_records.h): a
// failure with its error text, the answering one when its stream ends with its latency to that
// end and the tokens its usage events reported (else the prompt's estimate and the answer's
// words). The statistics files are rewritten once the stream has ended or failed. A consumer that
// drops the stream early leaves its attempt unrecorded.
//
// The local task holds the generation slot's write lock while it generates, and gives it up
// while the channel has no room for its next item, so a consumer that waits for another local
// generation of the same engine (a callback asking the local model) never waits for ever. Taking
// the lock back, it feeds the model's cache again when another generation used the model
// meanwhile, and ends with an error when the slot's model was dropped or replaced. A dropped
// receiver ends it before its next piece of work (a decode step or a run of the prompt). It sends
// one `TextDelta` per kept token whose text completes on a UTF-8 boundary, so a character split
// across tokens arrives whole and the deltas joined equal the decoded answer, then one `Done` with
// the answer (reasoning stripped) and no tool calls. A failure after the start ("backend not
// initialized" for a slot emptied meanwhile; tokenisation, forward or sampling errors) ends the
// stream with that error as its last item, after the events already sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/unicode.h"
#include "inference/engine/attempt_records.h"
#include "inference/engine/inference_engine.h"
#include "inference/remote/remote_backend.h"
#include "inference/routing/routing_decision.h"

namespace kel::inference {

class StreamReceiver;
using StreamStart = Result<StreamReceiver, InferenceError>;

// The consumer's end of a stream: the items of one attempt after another, as the header says.
// Used by one task at a time.
class StreamReceiver {
 public:
  StreamReceiver(StreamReceiver&&) noexcept = default;

  // The next item; none once the stream has ended. The stream's outcome is recorded before its
  // end, or its closing error, is handed out.
  async::Task<std::optional<remote::StreamItem>> recv();

 private:
  friend async::Task<StreamStart> generate_stream(EngineHandle, formats::GenerateRequest,
                                                  std::optional<RoutingDecision>);
  StreamReceiver(EngineHandle engine, formats::GenerateRequest request,
                 const RoutingDecision& decision, std::chrono::steady_clock::time_point started);

  // Starts the attempts in turn from the next one (there is one) until one starts; the error of
  // the last when none does. Each failed start is recorded.
  async::Task<std::optional<InferenceError>> open_next();
  void note(const remote::StreamEvent& event);
  async::Task<void> record_end();

  EngineHandle engine_;
  formats::GenerateRequest request_;
  std::vector<std::string> attempts_;
  std::size_t next_ = 0;
  AttemptRecord record_;
  std::chrono::steady_clock::time_point attempt_started_;
  std::optional<async::Receiver<remote::StreamItem>> current_;
  bool delivered_ = false;
  // What the answering attempt reported or said, for its token counts; its text is counted as
  // it passes, not kept, so a stream costs the engine nothing that grows with its length.
  std::optional<remote::Usage> usage_;
  core::WhiteSpaceWordCount words_;
};

async::Task<void> generate_local_stream(formats::GenerateRequest request,
                                        std::shared_ptr<GenerationSlot> slot,
                                        async::Sender<remote::StreamItem> out);

async::Task<StreamStart> generate_stream(EngineHandle engine, formats::GenerateRequest request,
                                         std::optional<RoutingDecision> decision = std::nullopt);

}  // namespace kel::inference
