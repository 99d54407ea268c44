// The generate road with a real peer: an endpoint that refuses connections fails the first
// attempt, and the fallback answers from llama.cpp's llama-server (tests/support).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_home.h"
#include "inference/engine/generate_road.h"
#include "llama_server.h"

namespace kel::inference {
namespace {

constexpr const char* kKeyVar = "KEL_TEST_ROAD_PEER_KEY";
// The server is started with this value, and the client finds it through the variable named above.
// The statistics file may hold the name but not the value.
constexpr const char* kKey = "sk-road-peer-0b7c";

// A loopback port on which nothing listens: bound, never listened on, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Passed to getsockname as input and output: it must hold the buffer's size before the call.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket stores the port in network byte order; the URL needs the host's.
  return ntohs(addr.sin_port);
}

// Both models of the test share the protocol and key and differ in id, name and endpoint, so the
// endpoint alone decides which attempt fails.
formats::ModelSchema remote_model(std::string id, std::string name, std::string endpoint) {
  formats::ModelSchema schema;
  schema.id = std::move(id);
  schema.name = std::move(name);
  schema.provider = "peer";
  schema.context_length = 512;
  formats::RemoteApiSource api;
  api.endpoint = std::move(endpoint);
  // The schema carries the variable's name, not the key, so the variable has to be set while the
  // attempts run.
  api.api_key_env = kKeyVar;
  api.protocol = formats::RemoteProtocol::open_ai_compat;
  schema.source = api;
  return schema;
}

TEST(GenerateRoadPeer, ARefusedEndpointFallsBackToLlamaServer) {
  KEL_SKIP_WITHOUT_LLAMA_SERVER();
  testing::EngineHome home;
  auto server = kel::testing::LlamaServer::start(home.home(), kKey);
  ASSERT_TRUE(server) << server.error();
  ::setenv(kKeyVar, kKey, 1);
  auto engine = new_inference_engine(home.config());
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  register_model_schema(engine->registry, remote_model("peer/gone:latest", "gone", refused));
  register_model_schema(engine->registry,
                        remote_model("peer/llama:latest", "tiny-llama", server->url("/")));

  formats::GenerateRequest request;
  request.prompt = "hello";
  request.params.max_tokens = 4;
  // Built by hand so that the order of attempts is fixed and the router has no say: the refused
  // model first, then the server.
  RoutingDecision decision;
  decision.model_id = decision.model_name = "peer/gone:latest";
  decision.reason = "test decision";
  decision.fallbacks = {"peer/llama:latest"};
  auto result = async::block_on(generate_with_decision(engine, request, decision,
                                                       std::chrono::steady_clock::now()))
                    .value();
  ::unsetenv(kKeyVar);
  // The variable is already unset at this point, because a failing ASSERT leaves the test at once
  // and would skip any cleanup below it.
  ASSERT_TRUE(result) << result.error().display();
  // The result reports the schema's name, while the profiles and breakers below are looked up by
  // the id used in the decision.
  EXPECT_EQ(result->model_used, "tiny-llama");
  // Four tokens, one "a" each, matching the limit of 4 in the request and the completion count the
  // server reports.
  EXPECT_EQ(result->text, "aaaa");
  ASSERT_TRUE(result->usage);
  EXPECT_EQ(result->usage->completion_tokens, 4u);

  // The refused attempt is one failure of its model and its breaker; the success is the
  // server's, with the tokens its reply reported.
  const formats::ModelProfile* gone = find_profile(engine->outcomes->tracker, "peer/gone:latest");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->fail_count, 1u);
  EXPECT_EQ(gone->success_count, 0u);
  const formats::ModelProfile* llama = find_profile(engine->outcomes->tracker, "peer/llama:latest");
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->success_count, 1u);
  // The prompt count depends on the server's tokenizer, so it is compared with the reply instead
  // of a fixed number.
  EXPECT_EQ(llama->total_input_tokens, result->usage->prompt_tokens);
  EXPECT_EQ(llama->total_output_tokens, 4u);
  std::uint32_t breaker_failures = 0;
  // The registry is reached only inside the callback, so the number is copied out and no reference
  // to a breaker is kept.
  engine->router.breakers->with_registry([&](CircuitBreakerRegistry& registry) {
    breaker_failures = breaker_for_model(registry, "peer/gone:latest").consecutive_failures;
  });
  EXPECT_EQ(breaker_failures, 1u);
  // The pool is recorded under the variable's name. Finding the name first proves the file was
  // written, which gives the check for the absent key its meaning.
  const std::string pools = testing::read_text(home.models() / "key_pool_stats.json");
  EXPECT_NE(pools.find(kKeyVar), std::string::npos) << pools;
  EXPECT_EQ(pools.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kel::inference
