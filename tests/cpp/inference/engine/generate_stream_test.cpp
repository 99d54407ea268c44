// Streamed generation on a tiny local model and through a loopback provider: event order and
// content, the end of a stream that fails part-way, the slot lock of a dropped receiver, local
// generations that the consumer runs while the stream waits for it, and the stream's record.
#include "inference/engine/generate_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/http/loopback_server.h"
#include "core/unicode.h"
#include "engine_home.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/inference_engine.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::inference {
namespace {

using namespace std::chrono_literals;
using remote::StreamItem;
using testing::EngineHome;
using testing::read_text;

struct Collected {
  std::vector<std::string> deltas;
  std::optional<std::string> done;
  std::optional<std::string> error;
  bool event_after_done = false;
};

template <class Receiver>
async::Task<Collected> drain(Receiver receiver) {
  Collected out;
  while (auto item = co_await receiver.recv()) {
    if (!*item) {
      out.error = item->error().display();
      continue;
    }
    if (out.done) out.event_after_done = true;
    if (auto* delta = std::get_if<remote::TextDelta>(&**item)) out.deltas.push_back(delta->text);
    if (auto* done = std::get_if<remote::Done>(&**item)) out.done = done->text;
  }
  co_return out;
}

async::Task<bool> receives_an_item(StreamReceiver& receiver) {
  auto item = co_await receiver.recv();
  co_return item.has_value();
}

struct LocalStream {
  EngineHome home;
  EngineHandle engine;
  // The model's weights come from `seed`.
  explicit LocalStream(std::uint64_t seed = 1) {
    const auto dir = home.models() / "Qwen3-0.6B";
    std::filesystem::create_directories(dir);
    fixtures::TinyQwen3Spec spec;
    spec.context_length = 512;  // the prompt and 200 tokens
    spec.keep_reference = false;
    spec.seed = seed;
    EXPECT_TRUE(fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string()).ok());
    std::ofstream(dir / "tokenizer.json") << fixtures::tiny_tokenizer_json();
    engine = new_inference_engine(home.config());
  }
  Collected run(formats::GenerateRequest request) {
    request.model = "Qwen3-0.6B";
    auto started = async::block_on(generate_stream(engine, std::move(request))).value();
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return {};
    return async::block_on(drain(std::move(*started))).value();
  }
};

formats::GenerateRequest local_request(std::size_t max_tokens) {
  formats::GenerateRequest request;
  request.prompt = "hello";
  request.params.max_tokens = max_tokens;
  request.params.thinking = formats::ThinkingMode::on;
  return request;
}

formats::GenerateRequest greedy_request(std::size_t max_tokens) {
  auto request = local_request(max_tokens);
  request.params.temperature = 0;
  return request;
}

TEST(GenerateLocalStream, DeltasInTokenOrderThenDoneWithTheWholeAnswer) {
  LocalStream stream;
  for (std::size_t max_tokens : {0, 1, 12}) {
    Collected c = stream.run(local_request(max_tokens));
    ASSERT_TRUE(c.done) << max_tokens;
    EXPECT_FALSE(c.error || c.event_after_done);
    std::string joined;
    for (const auto& d : c.deltas) {
      EXPECT_FALSE(d.empty());
      joined += d;
    }
    EXPECT_EQ(joined, *c.done) << "thinking on: nothing is stripped";
    EXPECT_LE(c.deltas.size(), max_tokens);
    if (max_tokens == 0) {
      EXPECT_EQ(*c.done, "");
    }
  }
}

TEST(GenerateLocalStream, AnEmptiedSlotEndsTheStreamWithItsError) {
  LocalStream stream;
  ASSERT_TRUE(
      async::block_on(ensure_local_generation_backend(stream.engine, "Qwen3-0.6B")).value());
  ASSERT_TRUE(async::block_on(empty_generation_slot(stream.engine)).ok());
  auto [sender, receiver] = async::make_channel<StreamItem>(4);
  auto task = async::spawn(generate_local_stream(
      local_request(4), stream.engine->generation_backend, std::move(sender)));
  Collected c = async::block_on(drain(std::move(receiver))).value();
  EXPECT_EQ(c.error, "inference failed: backend not initialized");
  EXPECT_FALSE(c.done);
}

TEST(GenerateLocalStream, ADroppedReceiverReleasesTheSlotLock) {
  LocalStream stream;
  {
    auto request = local_request(50);
    request.model = "Qwen3-0.6B";
    auto started = async::block_on(generate_stream(stream.engine, request)).value();
    ASSERT_TRUE(started);
    // The first item proves the task holds the write lock; the rest stays unread.
    ASSERT_TRUE(async::block_on(receives_an_item(*started)).value());
  }  // the receiver is dropped here
  // A later local generation takes its turn once the task has ended; the engine (and so the
  // test) outlives the task.
  const formats::GenerateRequest later = local_request(1);
  auto text = async::block_on(generate_on_loaded_model(stream.engine, later)).value();
  EXPECT_TRUE(text.ok()) << text.error().display();
}

// What a consumer does after its stream's first item, while the stream may wait for room.
using Meanwhile = std::function<async::Task<void>(const EngineHandle&)>;

// The stream of `request` with `meanwhile` run after its first item, all of it bounded by a
// watchdog: a stream and a consumer waiting for each other fail the test instead of hanging it.
std::optional<Collected> consume_after_first(LocalStream& stream, formats::GenerateRequest request,
                                             Meanwhile meanwhile) {
  request.model = "Qwen3-0.6B";
  auto body = [](EngineHandle engine, formats::GenerateRequest request,
                 Meanwhile meanwhile) -> async::Task<Collected> {
    auto started = co_await generate_stream(engine, std::move(request));
    EXPECT_TRUE(started) << started.error().display();
    if (!started) co_return Collected{};
    StreamReceiver receiver = std::move(started).value();
    auto first = co_await receiver.recv();
    EXPECT_TRUE(first && *first);
    co_await meanwhile(engine);
    Collected rest = co_await drain(std::move(receiver));
    auto* delta = first && *first ? std::get_if<remote::TextDelta>(&**first) : nullptr;
    if (delta != nullptr) rest.deltas.insert(rest.deltas.begin(), delta->text);
    co_return rest;
  };
  auto bounded = async::block_on(
      async::timeout(60s, body(stream.engine, std::move(request), std::move(meanwhile))));
  EXPECT_TRUE(bounded.ok() && bounded->ok()) << "the stream and its consumer waited for each other";
  if (!bounded.ok() || !bounded->ok()) return std::nullopt;
  return std::move(**bounded);
}

// Outside the coroutines: g++ 12 cannot build an initializer list inside one.
formats::ClassifyRequest yes_or_no(std::string text) {
  return {std::move(text), {"yes", "no"}, std::nullopt};
}

// Weights whose greedy answer to "hello" runs to 154 varied pieces, more than the channel holds.
constexpr std::uint64_t kLongAnswerSeed = 5;

TEST(GenerateLocalStream, ItsConsumerMayRunLocalGenerationsWhileTheStreamWaits) {
  LocalStream stream(kLongAnswerSeed);
  const auto undisturbed = consume_after_first(
      stream, greedy_request(200), [](const EngineHandle&) -> async::Task<void> { co_return; });
  ASSERT_TRUE(undisturbed && undisturbed->done);
  ASSERT_GT(undisturbed->deltas.size(), remote::kStreamChannelCapacity + 1)
      << "the stream must outgrow its channel for the consumer to hold it up";

  // A generation of another prompt and a classification clear and refill the model's cache
  // meanwhile; the stream feeds it again and goes on to the same greedy answer.
  const auto disturbed = consume_after_first(
      stream, greedy_request(200), [](const EngineHandle& engine) -> async::Task<void> {
        auto other = greedy_request(8);
        other.prompt = "something else entirely";
        other.model = "Qwen3-0.6B";
        auto answer = co_await generate(engine, std::move(other));
        EXPECT_TRUE(answer) << answer.error().display();
        auto scores = co_await classify(engine, yes_or_no("a text"));
        EXPECT_TRUE(scores) << scores.error().display();
      });
  ASSERT_TRUE(disturbed);
  EXPECT_FALSE(disturbed->error);
  EXPECT_EQ(disturbed->deltas, undisturbed->deltas);
  EXPECT_EQ(disturbed->done, undisturbed->done);
}

TEST(GenerateLocalStream, AModelDroppedWhileTheStreamWaitsEndsItWithAnError) {
  LocalStream stream(kLongAnswerSeed);
  const auto c = consume_after_first(stream, greedy_request(200),
                                     [](const EngineHandle& engine) -> async::Task<void> {
                                       co_await empty_generation_slot(engine);
                                     });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->error,
            "inference failed: the local model was unloaded while the stream waited for room");
  EXPECT_FALSE(c->done);
  EXPECT_GE(c->deltas.size(), remote::kStreamChannelCapacity);  // what was sent stands
}

TEST(GenerateLocalStream, TheEndedStreamIsRecordedForItsModel) {
  LocalStream stream;
  Collected c = stream.run(local_request(12));
  ASSERT_TRUE(c.done);
  const formats::ModelProfile* profile =
      find_profile(stream.engine->outcomes->tracker, "Qwen3-0.6B");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->success_count, 1u);
  EXPECT_EQ(profile->total_input_tokens, 1u);  // "hello", as the engine counts
  EXPECT_EQ(profile->total_output_tokens, core::count_white_space_words(*c.done));
  EXPECT_NE(read_text(stream.home.models() / "outcome_profiles.json").find("Qwen3-0.6B"),
            std::string::npos);
}

TEST(GenerateStream, UnknownModelFailsBeforeAnythingStarts) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  auto request = local_request(4);
  request.model = "no-such-model";
  auto started = async::block_on(generate_stream(engine, request)).value();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "model not found: no-such-model");
}

TEST(GenerateStream, RemoteModelStreamsThroughTheProvider) {
  EngineHome home;
  ::setenv("KEL_TEST_STREAM_KEY", "sk-stream", 1);
  http::testing::LoopbackServer server(
      [](http::testing::ServerConnection& c, const http::testing::ServerRequest&) {
        const std::string body =
            "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
            "data: [DONE]\n\n";
        c.send(http::testing::response(200, body, "Content-Type: text/event-stream\r\n"));
      });
  auto engine = new_inference_engine(home.config());
  formats::ModelSchema schema;
  schema.id = "acme/stream:latest";
  schema.name = "streamer";
  schema.context_length = 32768;
  formats::RemoteApiSource api;
  api.endpoint = server.url("/");
  api.api_key_env = "KEL_TEST_STREAM_KEY";
  schema.source = api;
  register_model_schema(engine->registry, schema);
  auto request = local_request(16);
  request.model = "STREAMER";
  auto started = async::block_on(generate_stream(engine, request)).value();
  ::unsetenv("KEL_TEST_STREAM_KEY");
  ASSERT_TRUE(started) << started.error().display();
  Collected c = async::block_on(drain(std::move(*started))).value();
  EXPECT_EQ(c.deltas, (std::vector<std::string>{"he", "llo"}));
  EXPECT_FALSE(c.error || c.done);
}

}  // namespace
}  // namespace kel::inference
