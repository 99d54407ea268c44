// The C++ side of bench/python/bench_inference.py: the requests that `infer` and `infer_stream`
// make from Python, run on an engine of this process with no Python in between. The engine is
// built from the default configuration, so HOME decides the models it sees, as for a runtime.
//
//   bench_inference_road generate MODEL MAX_TOKENS CALLS
//     one warm-up call, then CALLS calls of generate_text with the prompt "Say hello.";
//     prints {"median_us": ..., "min_us": ...}
//   bench_inference_road stream MODEL RUNS
//     RUNS streams of generate_stream, each drained and folded into a ToolCallAccumulator as
//     the Python body does; prints {"events": events of one run, "median_us": ..., "min_us": ...}
//
// Exit status 1 with the engine's error text on stderr when a call fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generate_stream.h"
#include "inference/remote/stream_events.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

formats::GenerateRequest request_for(const std::string& model, std::size_t max_tokens) {
  formats::GenerateRequest request;
  request.prompt = "Say hello.";
  request.model = model;
  request.params.max_tokens = max_tokens;
  return request;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

void print_times(std::vector<double> micros, const std::string& prefix) {
  std::sort(micros.begin(), micros.end());
  std::printf("{%s\"median_us\":%.1f,\"min_us\":%.1f}\n", prefix.c_str(), micros[micros.size() / 2],
              micros.front());
}

template <class F>
double micros_of(F run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void bench_generate(const inference::EngineHandle& engine, const std::string& model,
                    std::size_t max_tokens, int calls) {
  auto call = [&] {
    auto text = async::block_on(inference::generate_text(engine, request_for(model, max_tokens)));
    if (!text || !*text) fail(text ? text->error().display() : text.error());
  };
  call();
  std::vector<double> micros;
  for (int i = 0; i < calls; ++i) micros.push_back(micros_of(call));
  print_times(std::move(micros), "");
}

async::Task<Result<std::size_t, inference::InferenceError>> drain_stream(
    inference::EngineHandle engine, formats::GenerateRequest request) {
  auto started = co_await inference::generate_stream(std::move(engine), std::move(request));
  if (!started) co_return Err(started.error());
  inference::StreamReceiver receiver = std::move(started).value();
  inference::remote::ToolCallAccumulator accumulator;
  std::size_t events = 0;
  while (true) {
    auto item = co_await receiver.recv();
    if (!item) break;
    if (!*item) co_return Err(item->error());
    accumulator.apply(**item);
    ++events;
  }
  // Finished as the Python body finishes it, so both sides pay for the assembly.
  auto finished = std::move(accumulator).finish();
  co_return events;
}

void bench_stream(const inference::EngineHandle& engine, const std::string& model, int runs) {
  std::size_t events = 0;
  std::vector<double> micros;
  for (int i = 0; i < runs; ++i) {
    micros.push_back(micros_of([&] {
      auto drained = async::block_on(drain_stream(engine, request_for(model, 4096)));
      if (!drained || !*drained) fail(drained ? drained->error().display() : drained.error());
      events = **drained;
    }));
  }
  print_times(std::move(micros), "\"events\":" + std::to_string(events) + ",");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "generate" && argc == 5) || (mode == "stream" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: bench_inference_road generate MODEL MAX_TOKENS CALLS\n"
                 "       bench_inference_road stream MODEL RUNS\n");
    return 2;
  }
  auto engine = inference::new_inference_engine(inference::default_inference_config());
  if (mode == "generate") {
    bench_generate(engine, argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));
  } else {
    bench_stream(engine, argv[2], std::atoi(argv[3]));
  }
  return 0;
}
