// Streamed generation: the engine's starter and the local streaming task.
//
// `generate_stream` chooses the model as the generate road does (the request's, the preferred
// one, or the router's; a given decision replaces the choice), looks it up in the registry
// ("model not found: {}" before anything starts) and hands back the receiving end of a channel
// of 64 items: the remote backend's stream for remote sources, else the local task after the
// local model is loaded. No fallback, outcome record, breaker update or statistics save happens
// for streams.
//
// The local task holds the generation slot's write lock for its whole run (a dropped receiver
// ends it at its next send and releases the lock). It sends one `TextDelta` per kept token whose
// text completes on a UTF-8 boundary, so a character split across tokens arrives whole and the
// deltas joined equal the decoded answer, then one `Done` with the answer (reasoning stripped)
// and no tool calls. A failure after the start ("backend not initialized" for a slot emptied
// meanwhile; tokenisation, forward or sampling errors) ends the stream with that error as its
// last item, after the events already sent.
#pragma once

#include <memory>
#include <optional>

#include "core/async/channel.h"
#include "core/async/task.h"
#include "inference/engine/inference_engine.h"
#include "inference/remote/remote_backend.h"
#include "inference/routing/routing_decision.h"

namespace kel::inference {

using StreamReceiver = async::Receiver<remote::StreamItem>;
using StreamStart = Result<StreamReceiver, InferenceError>;

async::Task<void> generate_local_stream(formats::GenerateRequest request,
                                        std::shared_ptr<GenerationSlot> slot,
                                        async::Sender<remote::StreamItem> out);

async::Task<StreamStart> generate_stream(EngineHandle engine, formats::GenerateRequest request,
                                         std::optional<RoutingDecision> decision = std::nullopt);

}  // namespace kel::inference
