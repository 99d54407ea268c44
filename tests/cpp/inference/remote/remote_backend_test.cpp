// The remote backend against a loopback server: the request each protocol sends, the texts of
// failing answers, the key statistics and leases on every exit, streams that end cleanly, fail
// part-way, stall or carry the provider's error, and peers that echo the request or send
// bodies past the caps.
#include "inference/remote/remote_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "core/http/loopback_server.h"
#include "core/http/secret_forms.h"
#include "core/json/writer.h"
#include "core/time.h"
#include "core/trace.h"
#include "event_text.h"
#include "inference/remote/protocol_table.h"

namespace kel::inference::remote {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::ServerRequest;

constexpr const char* kKeyVar = "KEL_TEST_REMOTE_KEY";
constexpr const char* kSecret = "sk-RECOGNISABLE-7f3a";

struct KeyEnv {
  explicit KeyEnv(const char* value = kSecret) { ::setenv(kKeyVar, value, 1); }
  ~KeyEnv() { ::unsetenv(kKeyVar); }
};

formats::ModelSchema model(const std::string& endpoint, formats::RemoteProtocol protocol,
                           std::uint64_t context_length = 32768) {
  formats::ModelSchema schema;
  schema.id = "acme/model:latest";
  schema.name = "model-1";
  schema.provider = "acme";
  schema.context_length = context_length;
  formats::RemoteApiSource api;
  api.endpoint = endpoint;
  api.api_key_env = kKeyVar;
  api.protocol = protocol;
  schema.source = api;
  return schema;
}

RemoteRequest hello() {
  RemoteRequest request;
  request.prompt = "hello";
  request.max_tokens = 16;
  request.temperature = 0;
  return request;
}

Result<ProtocolReply, InferenceError> run(RemoteBackend& backend,
                                          const formats::ModelSchema& schema,
                                          RemoteRequest request) {
  auto result = async::block_on(backend.execute_request(schema, std::move(request)));
  EXPECT_TRUE(result.ok());
  return std::move(result.value());
}

std::uint64_t open_leases(RemoteBackend& backend, const std::string& endpoint) {
  return backend.key_pools().open_leases(endpoint);
}

formats::KeyStats stats_of(RemoteBackend& backend, const std::string& endpoint) {
  auto all = backend.key_pools().snapshot();
  EXPECT_EQ(all[endpoint].size(), 1u);
  return all[endpoint].empty() ? formats::KeyStats{} : all[endpoint][0];
}

// The head of a request without its Host line (which names the port).
std::string head_without_host(const std::string& head) {
  std::string out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end - pos);
    if (!line.starts_with("Host:")) out += line + "\n";
    pos = end == std::string::npos ? head.size() : end + 2;
  }
  return out;
}

TEST(RemoteBackend, OpenAiRequestReplyAndStatistics) {
  KeyEnv env;
  LoopbackServer server([](ServerConnection& c, const ServerRequest&) {
    c.send(response(200,
                    R"({"choices":[{"message":{"content":"hi there"}}],)"
                    R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
                    "Content-Type: application/json\r\n"));
  });
  RemoteBackend backend;
  const std::string endpoint = server.url("/");
  auto reply = run(backend, model(endpoint, formats::RemoteProtocol::open_ai_compat), hello());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(testing::reply_text(*reply), "hi there|[]|5,2,7");
  EXPECT_EQ(reply->usage->context_window, 32768u);

  ASSERT_EQ(server.requests().size(), 1u);
  const ServerRequest sent = server.requests()[0];
  EXPECT_EQ(head_without_host(sent.head),
            "POST /v1/chat/completions HTTP/1.1\n"
            "Accept: */*\n"
            "Authorization: Bearer sk-RECOGNISABLE-7f3a\n"
            "Content-Type: application/json\n"
            "Content-Length: 100\n");
  EXPECT_EQ(sent.body, R"({"max_tokens":16,"messages":[{"content":"hello","role":"user"}],)"
                       R"("model":"model-1","temperature":0.0})");
  const formats::KeyStats s = stats_of(backend, endpoint);
  EXPECT_EQ(s.total_requests, 1u);
  EXPECT_EQ(s.successes, 1u);
  EXPECT_EQ(s.total_input_tokens, 1u);  // "hello": 5 bytes
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, FailingAnswersAndRateLimits) {
  KeyEnv env("key-A,key-B");
  struct Answer {
    int status;
    std::string body;
  };
  std::vector<Answer> answers = {{404, "no such model"},
                                 {429, "slow down"},
                                 {500, "{\"error\":\"RESOURCE_EXHAUSTED\"}"},
                                 {200, R"({"choices":[{"message":{"content":"ok"}}]})"}};
  std::atomic<std::size_t> next{0};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
    const Answer& a = answers[std::min<std::size_t>(next++, answers.size() - 1)];
    c.send(response(a.status, a.body));
  });
  core::ManualClock clock(core::Timestamp{2'000'000, 0});
  core::ScopedClock installed(clock);
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  const auto schema = model(endpoint, formats::RemoteProtocol::open_ai_compat);
  auto first = run(backend, schema, hello());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "inference failed: API returned 404 Not Found: no such model");
  EXPECT_EQ(run(backend, schema, hello()).error().display(),
            "inference failed: API returned 429 Too Many Requests: slow down");
  EXPECT_EQ(run(backend, schema, hello()).error().display(),
            "inference failed: API returned 500 Internal Server Error: "
            "{\"error\":\"RESOURCE_EXHAUSTED\"}");

  auto stats = backend.key_pools().snapshot()[endpoint];
  ASSERT_EQ(stats.size(), 2u);
  std::uint64_t failures = 0, rate_limits = 0;
  for (const auto& s : stats) {
    failures += s.failures;
    rate_limits += s.rate_limits;
  }
  EXPECT_EQ(failures, 2u);  // the 404 and the 429 without a marker
  EXPECT_EQ(rate_limits, 1u);
  EXPECT_EQ(open_leases(backend, endpoint), 0u);

  // The rate-limited key is skipped for 60 seconds: the next three requests use the other key.
  const std::string limited =
      stats[0].rate_limits == 1
          ? "Bearer key-" + std::string(stats[0].env_var.ends_with("[0]") ? "A" : "B")
          : "Bearer key-" + std::string(stats[1].env_var.ends_with("[0]") ? "A" : "B");
  const std::size_t before = server.requests().size();
  for (int i = 0; i < 3; ++i) (void)run(backend, schema, hello());
  for (std::size_t i = before; i < server.requests().size(); ++i) {
    EXPECT_EQ(server.requests()[i].head.find(limited), std::string::npos) << i;
  }
  clock.advance(60s);
  bool used_again = false;
  for (int i = 0; i < 4; ++i) (void)run(backend, schema, hello());
  for (std::size_t i = before + 3; i < server.requests().size(); ++i) {
    used_again |= server.requests()[i].head.find(limited) != std::string::npos;
  }
  EXPECT_TRUE(used_again);
}

TEST(RemoteBackend, ARateLimitMarkerIsSoughtInAllOfTheErrorBodyRead) {
  KeyEnv env;
  const struct {
    std::size_t at;
    bool limited;
  } cases[] = {{10'000, true}, {http::kQuoteReadBytes + 10, false}};  // past what is read
  for (const auto& c : cases) {
    const std::string body = std::string(c.at, 'x') + "RESOURCE_EXHAUSTED";
    LoopbackServer server(
        [&](ServerConnection& conn, const ServerRequest&) { conn.send(response(503, body)); });
    RemoteBackend backend;
    const std::string endpoint = server.url("/");
    auto reply = run(backend, model(endpoint, formats::RemoteProtocol::open_ai_compat), hello());
    ASSERT_FALSE(reply) << c.at;
    const std::string text = reply.error().display();
    EXPECT_TRUE(text.ends_with("x [cut]")) << c.at;  // the marker is past the quote
    const formats::KeyStats s = stats_of(backend, endpoint);
    EXPECT_EQ(s.rate_limits, c.limited ? 1u : 0u) << c.at;
    EXPECT_EQ(s.failures, c.limited ? 0u : 1u) << c.at;
  }
}

TEST(RemoteBackend, TransportFailuresReleaseTheLeaseAndNeverShowTheKey) {
  KeyEnv env;
  core::TraceCapture capture;
  core::ScopedTraceSink sink(capture);
  RemoteBackend backend;
  // A port nobody listens on: bind one, then close it.
  std::string endpoint;
  {
    LoopbackServer gone([](ServerConnection&, const ServerRequest&) {});
    endpoint = gone.url("");
  }
  for (auto protocol : {formats::RemoteProtocol::google, formats::RemoteProtocol::anthropic}) {
    auto reply = run(backend, model(endpoint, protocol), hello());
    ASSERT_FALSE(reply);
    const std::string text = reply.error().display();
    EXPECT_TRUE(text.starts_with("inference failed: HTTP error: POST http://127.0.0.1:")) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find(kSecret), std::string::npos);
    for (const auto& field : event.fields) {
      if (const auto* value = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(value->find(kSecret), std::string::npos) << event.message;
      }
    }
  }
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
  const formats::KeyStats s = stats_of(backend, endpoint);
  EXPECT_EQ(s.failures + s.successes + s.rate_limits, 0u);  // no answer, no outcome
}

TEST(RemoteBackend, DeadlinesAndStalledBodies) {
  KeyEnv env;
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    if (r.body.find("stall-head") != std::string::npos) {
      std::this_thread::sleep_for(600ms);
    } else {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\":");
      std::this_thread::sleep_for(600ms);
    }
    c.close();
  });
  RemoteLimits limits;
  limits.head_deadline = 200ms;
  limits.body_deadline = 200ms;
  RemoteBackend backend(limits);
  const std::string endpoint = server.url("");
  auto request = hello();
  request.prompt = "stall-head";
  EXPECT_EQ(run(backend, model(endpoint, formats::RemoteProtocol::open_ai_compat), request)
                .error()
                .display(),
            "inference failed: request timed out after 200ms (async runtime safety timeout)");
  EXPECT_EQ(run(backend, model(endpoint, formats::RemoteProtocol::open_ai_compat), hello())
                .error()
                .display(),
            "inference failed: response body read timed out after 200ms");
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, MediaChecksAndDoneRepair) {
  const formats::ContentBlock video = formats::VideoUrlBlock{"https://x/v.mp4", {}, {}};
  const formats::ContentBlock audio = formats::AudioUrlBlock{"https://x/a.wav", {}};
  const auto& openai = protocol_handler_for(formats::RemoteProtocol::open_ai_compat);
  EXPECT_EQ(refuse_unsupported_media(openai, {audio, video}, {})->display(),
            "mode video-content-block not implemented on backend openai: this remote protocol has "
            "no native video input path; route to a provider that implements "
            "ProtocolHandler::supports_video() (Gemini)");
  EXPECT_EQ(refuse_unsupported_media(protocol_handler_for(formats::RemoteProtocol::anthropic), {},
                                     {formats::UserMultimodalMessage{{audio}}})
                ->mode,
            "audio-content-block");
  EXPECT_FALSE(refuse_unsupported_media(protocol_handler_for(formats::RemoteProtocol::google),
                                        {audio, video}, {}));

  const std::string text(200, 't');
  const std::pair<json::Value, bool> cases[] = {
      {json::Value(std::string(9, 'r')), true},
      {json::Value(std::string(49, 'r')), true},
      {json::Value(std::string(50, 'r')), false},
      {json::Value(5), true},
      {json::Value(), true},
  };
  for (const auto& [result, replaced] : cases) {
    ProtocolReply reply;
    reply.text = text;
    formats::ToolCall done;
    done.name = "done";
    if (!result.is_null()) done.arguments["result"] = result;
    formats::ToolCall other = done;
    other.name = "Done";
    reply.tool_calls = {done, other};
    repair_done_calls(reply);
    EXPECT_EQ(reply.tool_calls[0].arguments["result"] == json::Value(text), replaced)
        << json::to_compact(result);
    EXPECT_EQ(reply.tool_calls[1].arguments.contains("result"), !result.is_null());
  }
  ProtocolReply short_text;
  short_text.text = std::string(20, 't');
  formats::ToolCall done;
  done.name = "done";
  done.arguments["result"] = std::string(30, 'r');
  short_text.tool_calls = {done};
  repair_done_calls(short_text);
  EXPECT_EQ(short_text.tool_calls[0].arguments["result"], std::string(30, 'r'));
}

std::vector<StreamItem> drain(async::Receiver<StreamItem> receiver) {
  return async::block_on(
             [](async::Receiver<StreamItem> rx) -> async::Task<std::vector<StreamItem>> {
               std::vector<StreamItem> items;
               while (auto item = co_await rx.recv()) items.push_back(std::move(*item));
               co_return items;
             }(std::move(receiver)))
      .value();
}

std::string items_text(const std::vector<StreamItem>& items) {
  std::vector<StreamEvent> events;
  std::string error;
  for (const auto& item : items) {
    if (item) {
      events.push_back(item.value());
    } else {
      error = " error(" + item.error().display() + ")";
    }
  }
  return testing::events_text(events) + error;
}

TEST(RemoteBackend, StreamsEndCleanlyOrWithTheirError) {
  KeyEnv env;
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    const std::string events =
        "event: message_start\r\ndata: {\"message\":{\"usage\":{\"input_tokens\":3}}}\r\n\r\n"
        "event: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"Hel\"}}\r\n\r\n";
    const std::string more =
        "event: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"lo\"}}\r\n\r\n";
    const std::string stop = "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n";
    if (r.body.find("closed-early") != std::string::npos) {
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + events + more);
    } else if (r.body.find("cut") != std::string::npos) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + events);
    } else if (r.body.find("stall") != std::string::npos) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + events);
      std::this_thread::sleep_for(1500ms);
    } else {
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (char ch : events + more + stop) {  // one byte per write
        c.send(std::string(1, ch));
      }
    }
    c.close();
  });
  RemoteLimits limits;
  limits.idle = 300ms;
  RemoteBackend backend(limits);
  const std::string endpoint = server.url("");
  const auto schema = model(endpoint, formats::RemoteProtocol::anthropic);
  auto start = [&](const std::string& prompt) {
    RemoteStreamRequest request;
    request.prompt = prompt;
    request.max_tokens = 8;
    auto rx = async::block_on(remote_execute_stream(backend, schema, std::move(request))).value();
    EXPECT_TRUE(rx) << (rx ? "" : rx.error().display());
    return drain(std::move(rx.value()));
  };
  EXPECT_EQ(items_text(start("whole")), "usage(3,0) text(Hel) text(lo)");
  // A body that closes before "message_stop" was cut, by a server or a proxy that died.
  EXPECT_EQ(items_text(start("closed-early")),
            "usage(3,0) text(Hel) text(lo) error(inference failed: the stream ended before its "
            "end)");
  const std::string cut = items_text(start("cut"));
  EXPECT_TRUE(cut.starts_with("usage(3,0) text(Hel) error(inference failed: read body: ")) << cut;
  const std::string stalled = items_text(start("stall"));
  EXPECT_TRUE(stalled.starts_with("usage(3,0) text(Hel) error(inference failed: read body: "))
      << stalled;
  EXPECT_EQ(head_without_host(server.requests()[0].head).substr(0, 22), "POST /v1/messages HTTP");
  EXPECT_EQ(server.requests()[0].body,
            R"({"max_tokens":8,"messages":[{"content":"whole","role":"user"}],"model":"model-1",)"
            R"("stream":true})");
  // Leases end with every stream; streams record no outcome.
  for (int i = 0; i < 50 && open_leases(backend, endpoint) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
  EXPECT_EQ(stats_of(backend, endpoint).successes, 0u);
}

TEST(RemoteBackend, StreamBodiesOfEachProtocol) {
  KeyEnv env;
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(401, "bad key")); });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  const std::pair<formats::RemoteProtocol, const char*> cases[] = {
      {formats::RemoteProtocol::open_ai_compat,
       R"({"max_tokens":32,"messages":[{"content":"S","role":"system"},)"
       R"({"content":[{"text":"p","type":"text"},)"
       R"({"image_url":{"detail":"auto","url":"https://x/a.png"},"type":"image_url"}],"role":"user"}],)"
       R"("model":"model-1","stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
       R"("tool_choice":"required","tools":[{"function":{"name":"f"},"type":"function"}]})"},
      {formats::RemoteProtocol::azure_open_ai,
       R"({"max_tokens":32,"messages":[{"content":"S","role":"system"},)"
       R"({"content":[{"text":"p","type":"text"},)"
       R"({"image_url":{"detail":"auto","url":"https://x/a.png"},"type":"image_url"}],"role":"user"}],)"
       R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
       R"("tool_choice":"required","tools":[{"function":{"name":"f"},"type":"function"}]})"},
      {formats::RemoteProtocol::anthropic,
       R"({"max_tokens":32,"messages":[{"content":[{"text":"p","type":"text"},)"
       R"({"source":{"type":"url","url":"https://x/a.png"},"type":"image"}],"role":"user"}],)"
       R"("model":"model-1","stream":true,"system":"S","temperature":0.5,)"
       R"("tools":[{"description":"","input_schema":{"type":"object"},"name":"f"}]})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RemoteStreamRequest request;
    request.prompt = "p";
    request.system = "S";
    request.tools = std::vector<json::Value>{json::Value{{"name", "f"}}};
    request.content_blocks =
        std::vector<formats::ContentBlock>{formats::ImageUrlBlock{"https://x/a.png"}};
    request.tool_choice = "required";
    request.temperature = 0.5;
    request.max_tokens = 32;
    auto rx = async::block_on(remote_execute_stream(backend, model(endpoint, cases[i].first),
                                                    std::move(request)))
                  .value();
    EXPECT_FALSE(rx);
    ASSERT_EQ(server.requests().size(), i + 1);
    EXPECT_EQ(server.requests()[i].body, cases[i].second) << protocol_display_name(cases[i].first);
  }
}

TEST(RemoteBackend, StreamRefusals) {
  KeyEnv env;
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(401, "bad key")); });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  auto stream_error = [&](formats::RemoteProtocol protocol) {
    RemoteStreamRequest request;
    request.prompt = "p";
    auto rx = async::block_on(
                  remote_execute_stream(backend, model(endpoint, protocol), std::move(request)))
                  .value();
    return rx ? std::string("opened") : rx.error().display();
  };
  EXPECT_EQ(stream_error(formats::RemoteProtocol::google),
            "inference failed: streaming not supported for Google protocol");
  EXPECT_EQ(stream_error(formats::RemoteProtocol::open_ai_compat),
            "inference failed: API returned 401 Unauthorized: bad key");
  EXPECT_EQ(server.requests()[0].body,
            R"({"max_tokens":0,"messages":[{"content":"p","role":"user"}],"model":"model-1",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
  ::setenv(kKeyVar, "bad\nkey", 1);
  RemoteBackend fresh;
  auto refused =
      async::block_on(
          fresh.execute_request(model(endpoint, formats::RemoteProtocol::open_ai_compat), hello()))
          .value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "inference failed: API key in KEL_TEST_REMOTE_KEY contains a control character");
  EXPECT_EQ(server.requests().size(), 1u);  // nothing was sent
}

RemoteStreamRequest stream_request(std::string prompt) {
  RemoteStreamRequest request;
  request.prompt = std::move(prompt);
  request.max_tokens = 8;
  return request;
}

// The error a stream request ends with: at its start, or as the stream's last item.
std::string stream_failure(RemoteBackend& backend, const formats::ModelSchema& schema,
                           std::string prompt) {
  auto rx =
      async::block_on(remote_execute_stream(backend, schema, stream_request(std::move(prompt))))
          .value();
  if (!rx) return rx.error().display();
  return items_text(drain(std::move(rx.value())));
}

// A peer that keeps the connection open once its stream has ended (a proxy that keeps
// connections, a body whose chunked coding is never closed): the protocol's last event ends the
// stream at once, a finish without it once the wait for its usage has passed, and the reader
// drops the connection. Nothing after the last event is delivered.
TEST(RemoteBackend, AStreamEndsAtItsSignOfTheEndWhileThePeerKeepsItOpen) {
  KeyEnv env;
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string late = "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n";
  const std::string usage =
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n";
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  const std::string anthropic_text =
      "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"a\"}}\n\n";
  struct Case {
    formats::RemoteProtocol protocol;
    std::string events;
    bool chunked;
    const char* delivered;
  };
  const Case cases[] = {
      {formats::RemoteProtocol::open_ai_compat, text + usage + "data: [DONE]\n\n" + late, false,
       "text(a) usage(3,1)"},
      {formats::RemoteProtocol::open_ai_compat, text + "data: [DONE]\n\n" + late, true, "text(a)"},
      {formats::RemoteProtocol::azure_open_ai, text + "data: [DONE]\n\n", false, "text(a)"},
      {formats::RemoteProtocol::anthropic,
       anthropic_text + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n" +
           anthropic_text,
       false, "text(a)"},
      {formats::RemoteProtocol::open_ai_compat, text + finish + usage, false, "text(a) usage(3,1)"},
      {formats::RemoteProtocol::open_ai_compat, text + finish, true, "text(a)"},
  };
  std::atomic<std::size_t> dropped{0};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest& r) {
    const Case& answer = cases[std::stoul(r.body.substr(r.body.find("case-") + 5))];
    if (answer.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", answer.events.size());
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
             answer.events + "\r\n");
    } else {
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + answer.events);
    }
    // Held open for 2 s at most, where the client has its 90 s idle limit.
    if (c.peer_closed_within(2000)) ++dropped;
    c.close();
  });
  RemoteLimits limits;
  limits.usage_wait = 200ms;
  RemoteBackend backend(limits);
  const std::string endpoint = server.url("");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto rx = async::block_on(remote_execute_stream(backend, model(endpoint, cases[i].protocol),
                                                    stream_request("case-" + std::to_string(i))))
                  .value();
    ASSERT_TRUE(rx) << rx.error().display();
    EXPECT_EQ(items_text(drain(std::move(rx.value()))), cases[i].delivered) << "case " << i;
  }
  for (int i = 0; i < 200 && dropped < std::size(cases); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dropped.load(), std::size(cases)) << "the reader closes the connection it ended";
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, AnEchoingPeerNeverGetsTheKeyIntoAnError) {
  const std::string secret = "sk-ECHO/key+value=7f3a";
  KeyEnv env(secret.c_str());
  // A debug proxy that answers with the request it got: as it came, percent-encoded and in
  // base64, in a body and in a header.
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    const std::string echo = r.target + "\n" + r.head + "\n" + http::percent_encode(r.head) + "\n" +
                             http::testing::base64(r.head);
    const int status = r.body.find("limited") != std::string::npos ? 429 : 401;
    c.send(response(status, "{\"error\":{\"request\":" + json::to_compact(json::Value(echo)) + "}}",
                    "X-Echo: " + http::testing::base64(r.head) + "\r\n"));
  });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  const formats::RemoteProtocol protocols[] = {
      formats::RemoteProtocol::open_ai_compat, formats::RemoteProtocol::azure_open_ai,
      formats::RemoteProtocol::anthropic, formats::RemoteProtocol::google};
  for (const auto protocol : protocols) {
    for (const std::string prompt : {"unauthorised", "limited"}) {
      const auto schema = model(endpoint, protocol);
      auto request = hello();
      request.prompt = prompt;
      std::vector<std::string> texts = {run(backend, schema, request).error().display()};
      if (protocol != formats::RemoteProtocol::google)
        texts.push_back(stream_failure(backend, schema, prompt));
      for (const std::string& text : texts) {
        const auto name = protocol_display_name(protocol);
        EXPECT_TRUE(text.starts_with("inference failed: API returned 4")) << name << ": " << text;
        EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << name << ": " << text;
        EXPECT_EQ(http::testing::leaked_form(text, secret), "") << name << ": " << text;
      }
    }
  }
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, HugeRepliesAreCutOffAtTheirCaps) {
  KeyEnv env;
  std::atomic<std::size_t> sent{0};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest& r) {
    constexpr std::size_t kBody = std::size_t{256} << 20;
    const int status = r.body.find("fail") != std::string::npos ? 500 : 200;
    if (!c.send("HTTP/1.1 " + std::to_string(status) +
                " X\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"))
      return c.close();
    const std::string piece(1 << 16, '9');
    for (std::size_t n = 0; n < kBody && c.send(piece); n += piece.size()) sent += piece.size();
    c.close();
  });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  const auto schema = model(endpoint, formats::RemoteProtocol::open_ai_compat);
  EXPECT_EQ(run(backend, schema, hello()).error().display(),
            "inference failed: read body: the reply body exceeds 32 MiB");
  // Reading stopped at the cap, give or take what the socket buffers held.
  EXPECT_LT(sent.exchange(0), http::kMaxReplyBodyBytes + (std::size_t{16} << 20));

  auto request = hello();
  request.prompt = "fail";
  const std::string quoted_prefix = "inference failed: API returned 500 Internal Server Error: ";
  const std::string whole = run(backend, schema, request).error().display();
  EXPECT_EQ(whole, quoted_prefix + std::string(http::kQuotedTextBytes, '9') + " [cut]");
  EXPECT_EQ(stream_failure(backend, schema, "fail"), whole);
  EXPECT_LT(sent.load(), std::size_t{32} << 20);
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, AProvidersErrorEventEndsTheStreamAsAFailure) {
  const std::string secret = "sk-STREAM/key+7f3a";
  KeyEnv env(secret.c_str());
  LoopbackServer server([&](ServerConnection& c, const ServerRequest& r) {
    const std::string openai_text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    std::string events;
    if (r.body.find("anthropic-error") != std::string::npos) {
      events =
          "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"Hel\"}}\n\n"
          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
          "\"message\":\"Overloaded\"}}\n\n";
    } else if (r.body.find("openai-error") != std::string::npos) {
      events = openai_text + "data: {\"error\":{\"message\":\"upstream gone, key " + secret +
               "\",\"code\":502}}\n\n";
    } else if (r.body.find("only-done") != std::string::npos) {
      events = "data: [DONE]\n\n";
    }
    // More text after the error, which must never be taken for the rest of the answer.
    events += openai_text;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + events);
    c.close();
  });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  struct Case {
    formats::RemoteProtocol protocol;
    std::string prompt;
    std::string expected;
  };
  const Case cases[] = {
      {formats::RemoteProtocol::anthropic, "anthropic-error",
       R"(text(Hel) error(inference failed: the provider reported an error: {"type":"error",)"
       R"("error":{"type":"overloaded_error","message":"Overloaded"}}))"},
      {formats::RemoteProtocol::open_ai_compat, "openai-error",
       R"(text(Hel) error(inference failed: the provider reported an error: {"error":)"
       R"({"message":"upstream gone, key [REDACTED]","code":502}}))"},
      {formats::RemoteProtocol::azure_open_ai, "openai-error",
       R"(text(Hel) error(inference failed: the provider reported an error: {"error":)"
       R"({"message":"upstream gone, key [REDACTED]","code":502}}))"},
      {formats::RemoteProtocol::anthropic, "only-done",
       " error(inference failed: the stream ended without any event)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_failure(backend, model(endpoint, c.protocol), c.prompt), c.expected)
        << protocol_display_name(c.protocol);
  }
  for (int i = 0; i < 50 && open_leases(backend, endpoint) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
}

TEST(RemoteBackend, AStreamOfKeepAlivesEndsOnceItsConsumerIsGone) {
  KeyEnv env;
  std::atomic<bool> client_left{false};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 250 && c.send(": keep-alive\n\n"); ++i) std::this_thread::sleep_for(20ms);
    client_left = c.peer_closed_within(100);
    c.close();
  });
  RemoteBackend backend;
  const std::string endpoint = server.url("");
  {
    auto rx = async::block_on(remote_execute_stream(
                                  backend, model(endpoint, formats::RemoteProtocol::anthropic),
                                  stream_request("keep-alives")))
                  .value();
    ASSERT_TRUE(rx) << rx.error().display();
    EXPECT_EQ(open_leases(backend, endpoint), 1u);
  }  // the consumer goes, as an interrupted call's does
  for (int i = 0; i < 200 && open_leases(backend, endpoint) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_leases(backend, endpoint), 0u);
  for (int i = 0; i < 200 && !client_left; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_left) << "the connection is closed with the stream";
}

}  // namespace
}  // namespace kel::inference::remote
