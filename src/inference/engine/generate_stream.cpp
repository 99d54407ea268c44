#include "inference/engine/generate_stream.h"

#include "core/async/runtime.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/request_helpers.h"
#include "inference/local_steps/generate.h"

namespace kel::inference {

namespace {

using formats::GenerateRequest;
using remote::StreamEvent;
using remote::StreamItem;

remote::RemoteStreamRequest remote_stream_request(const GenerateRequest& request) {
  remote::RemoteStreamRequest out;
  out.prompt = request.prompt;
  out.system = request.context;
  out.tools = request.tools;
  out.content_blocks = request.images;
  out.tool_choice = request.params.tool_choice;
  out.temperature = request.params.temperature;
  out.max_tokens = request.params.max_tokens;
  return out;
}

// Sends one piece of text unless it is empty; false when the receiver is gone. (Every item is
// a named local and every await a statement of its own: g++ 12 mishandles temporaries and
// short-circuit operators around co_await.)
async::Task<bool> send_text(async::Sender<StreamItem>& out, std::string text) {
  if (text.empty()) co_return true;
  StreamItem item = StreamEvent{remote::TextDelta{std::move(text)}};
  const bool sent = co_await out.send(std::move(item));
  co_return sent;
}

// Runs the generation, sending its pieces; false when the receiver is gone or an error was sent.
async::Task<bool> stream_tokens(LocalGeneration& generation, async::Sender<StreamItem>& out) {
  while (true) {
    auto piece = generation.step();
    if (!piece) {
      StreamItem failure = Err(piece.error());
      co_await out.send(std::move(failure));
      co_return false;
    }
    if (!*piece) break;
    const bool sent = co_await send_text(out, std::move(**piece));
    if (!sent) co_return false;
  }
  const bool sent = co_await send_text(out, generation.finish());
  co_return sent;
}

}  // namespace

async::Task<void> generate_local_stream(GenerateRequest request,
                                        std::shared_ptr<GenerationSlot> slot,
                                        async::Sender<StreamItem> out) {
  auto writing = co_await slot->lock.write();
  if (!slot->model) {
    StreamItem failure = Err(InferenceError::inference("backend not initialized"));
    co_await out.send(std::move(failure));
    co_return;
  }
  LocalGeneration generation(*slot->model, request);
  if (auto started = generation.start(false); !started) {
    StreamItem failure = Err(started.error());
    co_await out.send(std::move(failure));
    co_return;
  }
  const bool streamed = co_await stream_tokens(generation, out);
  if (!streamed) co_return;
  StreamItem done = StreamEvent{remote::Done{generation.answer(), {}}};
  co_await out.send(std::move(done));
}

async::Task<StreamStart> generate_stream(EngineHandle engine, GenerateRequest request,
                                         std::optional<RoutingDecision> decision) {
  if (!decision) decision = co_await choose_generate_decision(engine, request);
  const formats::ModelSchema* found = find_registered_model(engine->registry, decision->model_id);
  if (found == nullptr) co_return Err(InferenceError::model_not_found(decision->model_id));
  const formats::ModelSchema schema = *found;
  if (runs_remotely(schema)) {
    co_return co_await remote::remote_execute_stream(*engine->remote, schema,
                                                     remote_stream_request(request));
  }
  if (auto ready = co_await ensure_local_generation_backend(engine, schema.name); !ready) {
    co_return Err(ready.error());
  }
  auto [sender, receiver] = async::make_channel<StreamItem>(remote::kStreamChannelCapacity);
  // The handle is dropped: the task runs on by itself.
  auto detached = async::spawn(
      generate_local_stream(std::move(request), engine->generation_backend, std::move(sender)));
  co_return std::move(receiver);
}

}  // namespace kel::inference
