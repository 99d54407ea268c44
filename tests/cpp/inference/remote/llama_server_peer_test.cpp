// The remote backend against a real peer: llama.cpp's llama-server serving the tiny model (its
// greedy text is a run of "a" as long as the token limit), through its OpenAI-compatible and
// its Anthropic endpoints. Whole replies carry the server's usage, the streamed text at
// temperature 0 equals the whole text, and a wrong key is refused with the server's 401.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/async/async.h"
#include "inference/remote/remote_backend.h"
#include "inference/temp_dir.h"
#include "llama_server.h"

namespace kel::inference::remote {
namespace {

constexpr const char* kKeyVar = "KEL_TEST_LLAMA_SERVER_KEY";
constexpr const char* kKey = "sk-llama-peer-5d1e";

struct KeyEnv {
  explicit KeyEnv(const char* value) { ::setenv(kKeyVar, value, 1); }
  ~KeyEnv() { ::unsetenv(kKeyVar); }
};

formats::ModelSchema peer_model(const kel::testing::LlamaServer& server,
                                formats::RemoteProtocol protocol) {
  formats::ModelSchema schema;
  schema.id = "llama/tiny:latest";
  schema.name = "tiny";
  schema.provider = "llama";
  schema.context_length = 512;
  formats::RemoteApiSource api;
  api.endpoint = server.url("/");
  api.api_key_env = kKeyVar;
  api.protocol = protocol;
  schema.source = api;
  return schema;
}

// The streamed text, whether a usage event came, and the error that ended the stream if any.
struct StreamedReply {
  std::string text;
  bool usage = false;
  std::string error;
};

StreamedReply stream(RemoteBackend& backend, const formats::ModelSchema& schema,
                     RemoteStreamRequest request) {
  auto rx = async::block_on(remote_execute_stream(backend, schema, std::move(request))).value();
  if (!rx) return {"", false, rx.error().display()};
  return async::block_on([](async::Receiver<StreamItem> receiver) -> async::Task<StreamedReply> {
           StreamedReply reply;
           while (auto item = co_await receiver.recv()) {
             if (!*item) {
               reply.error = item->error().display();
             } else if (const auto* delta = std::get_if<TextDelta>(&item->value())) {
               reply.text += delta->text;
             } else if (std::holds_alternative<Usage>(item->value())) {
               reply.usage = true;
             }
           }
           co_return reply;
         }(std::move(rx.value())))
      .value();
}

constexpr formats::RemoteProtocol kProtocols[] = {formats::RemoteProtocol::open_ai_compat,
                                                  formats::RemoteProtocol::anthropic};

TEST(LlamaServerPeer, WholeAndStreamedRepliesAgreeOnBothProtocols) {
  KEL_SKIP_WITHOUT_LLAMA_SERVER();
  kel::testing::TempDir dir;
  auto server = kel::testing::LlamaServer::start(dir.path(), kKey);
  ASSERT_TRUE(server) << server.error();
  KeyEnv env(kKey);
  RemoteBackend backend;
  for (const auto protocol : kProtocols) {
    SCOPED_TRACE(static_cast<int>(protocol));
    const auto schema = peer_model(*server, protocol);
    RemoteRequest request;
    request.prompt = "hello";
    request.max_tokens = 6;
    request.temperature = 0;
    auto whole = async::block_on(backend.execute_request(schema, request)).value();
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->text, "aaaaaa");
    ASSERT_TRUE(whole->usage);
    // The ChatML turn of "hello" is 21 tokens of the tiny vocabulary ("hell" is one merge).
    EXPECT_EQ(whole->usage->prompt_tokens, 21u);
    EXPECT_EQ(whole->usage->completion_tokens, 6u);
    EXPECT_EQ(whole->usage->total_tokens, 27u);
    EXPECT_EQ(whole->usage->context_window, 512u);

    RemoteStreamRequest streamed;
    streamed.prompt = "hello";
    streamed.max_tokens = 6;
    streamed.temperature = 0;
    const StreamedReply reply = stream(backend, schema, streamed);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.text, whole->text);
    EXPECT_TRUE(reply.usage);
  }
}

TEST(LlamaServerPeer, AWrongKeyIsRefusedWithTheServersAnswer) {
  KEL_SKIP_WITHOUT_LLAMA_SERVER();
  kel::testing::TempDir dir;
  auto server = kel::testing::LlamaServer::start(dir.path(), kKey);
  ASSERT_TRUE(server) << server.error();
  KeyEnv env("sk-wrong");
  RemoteBackend backend;
  for (const auto protocol : kProtocols) {
    SCOPED_TRACE(static_cast<int>(protocol));
    RemoteRequest request;
    request.prompt = "hello";
    request.max_tokens = 2;
    auto refused =
        async::block_on(backend.execute_request(peer_model(*server, protocol), request)).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().display(),
        "inference failed: API returned 401 Unauthorized: "
        R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
    RemoteStreamRequest streamed;
    streamed.prompt = "hello";
    EXPECT_EQ(stream(backend, peer_model(*server, protocol), streamed).error,
              refused.error().display());
  }
}

}  // namespace
}  // namespace kel::inference::remote
