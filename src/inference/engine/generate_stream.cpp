#include "inference/engine/generate_stream.h"

#include <algorithm>

#include "core/async/runtime.h"
#include "core/time.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/stats_autosave.h"
#include "inference/local_steps/generate.h"

namespace kel::inference {

namespace {

using formats::GenerateRequest;
using remote::StreamEvent;
using remote::StreamItem;
using Clock = std::chrono::steady_clock;
using AttemptStart = Result<async::Receiver<StreamItem>, InferenceError>;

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

enum class Sent { sent, receiver_gone, model_dropped };

// Sends `item` at once when the channel has room. Otherwise the turn is paused while the consumer
// makes room and resumed after, the model's cache to be fed again when another turn used the
// model meanwhile. (Every item is a named local and every await a statement of its own: g++ 12
// mishandles temporaries and short-circuit operators around co_await.)
async::Task<Sent> send_holding(GenerationSlot::Turn& turn, LocalGeneration& generation,
                               async::Sender<StreamItem>& out, StreamItem item) {
  if (out.try_send(item)) co_return Sent::sent;
  if (out.receiver_gone()) co_return Sent::receiver_gone;
  turn.pause();
  const bool sent = co_await out.send(std::move(item));
  if (!sent) co_return Sent::receiver_gone;
  const GenerationSlot::Resumed resumed = co_await turn.resume();
  if (resumed == GenerationSlot::Resumed::model_gone) co_return Sent::model_dropped;
  if (resumed == GenerationSlot::Resumed::cache_lost) generation.refill();
  co_return Sent::sent;
}

// Ends the stream with `error`, the turn given up first.
async::Task<void> send_failure(GenerationSlot::Turn& turn, async::Sender<StreamItem>& out,
                               InferenceError error) {
  turn.pause();
  StreamItem failure = Err(std::move(error));
  co_await out.send(std::move(failure));
}

// Runs the generation, sending its pieces; false when the stream has ended on the way. A
// receiver dropped while nothing is sent (the prompt being fed) ends it between two pieces.
async::Task<bool> stream_tokens(GenerationSlot::Turn& turn, LocalGeneration& generation,
                                async::Sender<StreamItem>& out) {
  while (true) {
    if (out.receiver_gone()) co_return false;
    auto piece = generation.step();
    if (!piece) {
      co_await send_failure(turn, out, piece.error());
      co_return false;
    }
    if (!*piece) co_return true;
    if ((*piece)->empty()) continue;
    StreamItem delta = StreamEvent{remote::TextDelta{std::move(**piece)}};
    const Sent sent = co_await send_holding(turn, generation, out, std::move(delta));
    if (sent == Sent::receiver_gone) co_return false;
    if (sent == Sent::model_dropped) {
      co_await send_failure(turn, out,
                            InferenceError::inference(
                                "the local model was unloaded while the stream waited for room"));
      co_return false;
    }
  }
}

// Sends one piece of text unless it is empty; false when the receiver is gone.
async::Task<bool> send_text(async::Sender<StreamItem>& out, std::string text) {
  if (text.empty()) co_return true;
  StreamItem item = StreamEvent{remote::TextDelta{std::move(text)}};
  const bool sent = co_await out.send(std::move(item));
  co_return sent;
}

// Starts one attempt on `attempt` (an id or a name).
async::Task<AttemptStart> start_attempt(const EngineHandle& engine, const GenerateRequest& request,
                                        const std::string& attempt) {
  const formats::ModelSchema* found = find_registered_model(engine->registry, attempt);
  if (found == nullptr) co_return Err(InferenceError::model_not_found(attempt));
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
  auto detached =
      async::spawn(generate_local_stream(request, engine->generation_backend, std::move(sender)));
  co_return std::move(receiver);
}

}  // namespace

async::Task<void> generate_local_stream(GenerateRequest request,
                                        std::shared_ptr<GenerationSlot> slot,
                                        async::Sender<StreamItem> out) {
  GenerationSlot::Turn turn = co_await slot->take_turn();
  LocalModel* model = turn.model();
  if (model == nullptr) {
    co_await send_failure(turn, out, InferenceError::inference("backend not initialized"));
    co_return;
  }
  LocalGeneration generation(*model, request);
  if (auto started = generation.start(false); !started) {
    co_await send_failure(turn, out, started.error());
    co_return;
  }
  const bool streamed = co_await stream_tokens(turn, generation, out);
  if (!streamed) co_return;
  // The model is done with: the last items need no turn.
  std::string rest = generation.finish();
  StreamItem done = StreamEvent{remote::Done{generation.answer(), {}}};
  turn.pause();
  const bool sent = co_await send_text(out, std::move(rest));
  if (sent) co_await out.send(std::move(done));
}

StreamReceiver::StreamReceiver(EngineHandle engine, GenerateRequest request,
                               const RoutingDecision& decision, Clock::time_point started)
    : engine_(std::move(engine)),
      request_(std::move(request)),
      record_{decision.model_id, decision.task, decision.reason, std::nullopt},
      attempt_started_(started) {
  attempts_.push_back(decision.model_id);
  attempts_.insert(attempts_.end(), decision.fallbacks.begin(), decision.fallbacks.end());
}

async::Task<std::optional<InferenceError>> StreamReceiver::open_next() {
  std::optional<InferenceError> last;
  while (next_ < attempts_.size()) {
    record_.model = attempts_[next_];
    if (next_ > 0) record_.reason = "fallback";
    ++next_;
    auto started = co_await start_attempt(engine_, request_, record_.model);
    if (started) {
      current_.emplace(std::move(started).value());
      co_return std::nullopt;
    }
    co_await record_attempt_failure(engine_, record_, started.error().display());
    last = std::move(started).error();
    attempt_started_ = Clock::now();
  }
  co_return last;
}

void StreamReceiver::note(const StreamEvent& event) {
  delivered_ = true;
  if (const auto* delta = std::get_if<remote::TextDelta>(&event)) {
    words_.add(delta->text);
  } else if (const auto* done = std::get_if<remote::Done>(&event)) {
    words_ = {};  // the answer without its reasoning
    words_.add(done->text);
  } else if (const auto* usage = std::get_if<remote::Usage>(&event)) {
    // Providers report counts that grow as the stream goes on, some in several events.
    if (!usage_) usage_.emplace();
    usage_->input_tokens = std::max(usage_->input_tokens, usage->input_tokens);
    usage_->output_tokens = std::max(usage_->output_tokens, usage->output_tokens);
  }
}

async::Task<void> StreamReceiver::record_end() {
  const AttemptTokens tokens = usage_ ? AttemptTokens{usage_->input_tokens, usage_->output_tokens}
                                      : counted_tokens(request_, words_.words());
  co_await record_attempt_success(
      engine_, record_, core::elapsed_whole_ms(attempt_started_, std::chrono::steady_clock::now()),
      tokens);
}

async::Task<std::optional<StreamItem>> StreamReceiver::recv() {
  while (current_) {
    std::optional<StreamItem> item = co_await current_->recv();
    if (item && *item) {
      note(**item);
      co_return item;
    }
    if (!item) {
      current_.reset();
      co_await record_end();
      co_await autosave_inference_stats(engine_);
      co_return std::nullopt;
    }
    current_.reset();
    co_await record_attempt_failure(engine_, record_, item->error().display());
    if (!delivered_ && next_ < attempts_.size()) {
      attempt_started_ = Clock::now();
      auto failed = co_await open_next();
      if (!failed) continue;
      item.emplace(Err(std::move(*failed)));
    }
    co_await autosave_inference_stats(engine_);
    co_return item;
  }
  co_return std::nullopt;
}

async::Task<StreamStart> generate_stream(EngineHandle engine, GenerateRequest request,
                                         std::optional<RoutingDecision> decision) {
  const auto started = Clock::now();
  if (!decision) decision = co_await choose_generate_decision(engine, request);
  StreamReceiver stream(engine, std::move(request), *decision, started);
  auto failed = co_await stream.open_next();
  if (failed) {
    co_await autosave_inference_stats(engine);
    co_return Err(std::move(*failed));
  }
  co_return std::move(stream);
}

}  // namespace kel::inference
