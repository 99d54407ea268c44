// remote_bench [requests] [requests|decoding]: the remote backend's cost next to anchors measured
// in the same run (both parts, or the one named).
//
// 1. Per-request cost of `execute_request` against a loopback server with a fixed reply, next to
//    one reused plain libcurl handle making the same POST; one at a time, then 32 at once (32
//    tasks against 32 threads with a handle each). Subject and anchor take turns for 15 rounds,
//    since a wake-up's cost on a shared or virtual machine drifts from one second to the next;
//    prints the median µs per request of each, and the median and quartiles of the rounds'
//    differences.
// 2. Server-sent event decoding of 10 MB of OpenAI and of Anthropic events, fed 1 B, 1 KiB and
//    64 KiB at a time (framing, event parsing and chunk decoding), next to the JSON reader alone
//    on the same event data. Prints events/s, MB/s and the ratio.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/http/loopback_server.h"
#include "core/json/reader.h"
#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"
#include "inference/remote/remote_backend.h"
#include "inference/remote/stream_decoder.h"

namespace {

using namespace kel;
using namespace kel::inference::remote;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

constexpr const char* kReply =
    R"({"choices":[{"message":{"content":"The answer is 42."}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})";

formats::ModelSchema bench_model(const std::string& endpoint) {
  formats::ModelSchema schema;
  schema.id = "bench/model:latest";
  schema.name = "bench-model";
  schema.context_length = 0;
  formats::RemoteApiSource api;
  api.endpoint = endpoint;
  api.api_key_env = "KEL_BENCH_REMOTE_KEY";
  schema.source = api;
  return schema;
}

RemoteRequest bench_request() {
  RemoteRequest request;
  request.prompt = "What is the answer to everything?";
  request.max_tokens = 64;
  request.temperature = 0;
  return request;
}

async::Task<void> run_requests(RemoteBackend& backend, const formats::ModelSchema& schema, int n,
                               std::atomic<int>& failures) {
  for (int i = 0; i < n; ++i) {
    auto reply = co_await backend.execute_request(schema, bench_request());
    if (!reply) failures.fetch_add(1);
  }
}

async::Task<void> run_concurrently(RemoteBackend& backend, const formats::ModelSchema& schema,
                                   int tasks, int each, std::atomic<int>& failures) {
  std::vector<async::JoinHandle<void>> handles;
  for (int t = 0; t < tasks; ++t)
    handles.push_back(async::spawn(run_requests(backend, schema, each, failures)));
  for (auto& h : handles) (void)co_await h.join();
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The same POST (URL, headers and body as the backend sends them) on one reused handle.
void curl_requests(const std::string& url, const std::string& body, int n,
                   std::atomic<int>& failures) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  for (int i = 0; i < n; ++i) {
    if (curl_easy_perform(curl) != CURLE_OK) failures.fetch_add(1);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// The lower quartile, the median and the upper quartile.
std::array<double, 3> quartiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const double position = q * static_cast<double>(samples.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, samples.size() - 1);
    return samples[below] + (samples[above] - samples[below]) * (position - below);
  };
  return {at(0.25), at(0.5), at(0.75)};
}

void bench_requests(int n) {
  http::testing::LoopbackServer server(
      [](http::testing::ServerConnection& c, const http::testing::ServerRequest&) {
        c.send(http::testing::response(200, kReply, "Content-Type: application/json\r\n"));
      });
  ::setenv("KEL_BENCH_REMOTE_KEY", "sk-bench", 1);
  RemoteBackend backend;
  const auto schema = bench_model(server.url(""));
  const std::string url = server.url("/v1/chat/completions");
  const std::string body =
      R"({"max_tokens":64,"messages":[{"content":"What is the answer to everything?","role":"user"}],)"
      R"("model":"bench-model","temperature":0.0})";
  std::atomic<int> failures{0};
  // Warm both paths: connections, the driver thread, the runtime.
  (void)async::block_on(run_requests(backend, schema, 50, failures));
  curl_requests(url, body, 50, failures);

  constexpr int kRounds = 15;
  std::printf(
      "execute_request against a loopback server with a fixed reply (%d requests a round, "
      "medians of %d alternating rounds)\n",
      n, kRounds);
  for (const int parallel : {1, 32}) {
    std::vector<double> ours, plain, added;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      (void)async::block_on(run_concurrently(backend, schema, parallel, n / parallel, failures));
      ours.push_back(micros_since(start) / n);
      start = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&] { curl_requests(url, body, n / parallel, failures); });
      }
      for (auto& t : threads) t.join();
      plain.push_back(micros_since(start) / n);
      added.push_back(ours.back() - plain.back());
    }
    const auto difference = quartiles(added);
    std::printf(
        "  %2d at once: ours %.1f us/request, plain libcurl %.1f us/request, added %.1f us "
        "(quartiles %.1f to %.1f)\n",
        parallel, quartiles(ours)[1], quartiles(plain)[1], difference[1], difference[0],
        difference[2]);
  }
  if (failures.load() != 0) std::printf("  (%d requests failed)\n", failures.load());
}

std::string openai_events(std::size_t bytes, std::vector<std::string>& data) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    std::string d =
        R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
        std::to_string(i) + R"( "}}]})";
    body += "data: " + d + "\n\n";
    data.push_back(std::move(d));
  }
  return body;
}

std::string anthropic_events(std::size_t bytes, std::vector<std::string>& data) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    std::string d =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )" +
        std::to_string(i) + R"( "}})";
    body += "event: content_block_delta\r\ndata: " + d + "\r\n\r\n";
    data.push_back(std::move(d));
  }
  return body;
}

std::size_t decode(const std::string& body, std::size_t piece, bool anthropic) {
  StreamDecoder decoder(anthropic ? anthropic_protocol() : openai_protocol());
  std::size_t events = 0;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    events += decoder.push(std::string_view(body).substr(at, piece)).value().size();
  }
  return events;
}

// The JSON reader alone on every event's data, in µs.
double read_all(const std::vector<std::string>& data) {
  const auto start = Clock::now();
  std::size_t ok = 0;
  for (const auto& d : data) ok += json::parse_value(d).ok();
  const double elapsed = micros_since(start);
  if (ok != data.size()) std::printf("  (the reader refused %zu events)\n", data.size() - ok);
  return elapsed;
}

void bench_decoding() {
  constexpr std::size_t kBytes = 10u << 20;
  // Anchor and subject take turns, so that both see the same load on a shared machine.
  constexpr int kRounds = 7;
  std::printf("\nserver-sent event decoding, 10 MB (best of %d alternating rounds)\n", kRounds);
  for (const bool anthropic : {false, true}) {
    std::vector<std::string> data;
    const std::string body =
        anthropic ? anthropic_events(kBytes, data) : openai_events(kBytes, data);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1024}, std::size_t{65536}}) {
      double reader = 1e300, ours = 1e300;
      std::size_t events = 0;
      for (int round = 0; round < kRounds; ++round) {
        reader = std::min(reader, read_all(data));
        const auto start = Clock::now();
        events = decode(body, piece, anthropic);
        ours = std::min(ours, micros_since(start));
      }
      std::printf(
          "  %-9s read %5zu B at a time: %.2fM events/s, %.0f MB/s; JSON reader alone %.2fM "
          "events/s; ratio %.2fx\n",
          anthropic ? "Anthropic" : "OpenAI", piece, events / ours, body.size() / ours,
          data.size() / reader, reader / ours);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(32, std::atoi(argv[1])) : 2048;
  const char* only = argc > 2 ? argv[2] : "";
  if (*only != '\0' && std::strcmp(only, "requests") != 0 && std::strcmp(only, "decoding") != 0) {
    std::fprintf(stderr, "usage: remote_bench [requests] [requests|decoding]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (std::strcmp(only, "decoding") != 0) bench_requests(requests);
  if (std::strcmp(only, "requests") != 0) bench_decoding();
  return 0;
}
