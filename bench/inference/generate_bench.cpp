// generate_bench [calls]: the generate road's own cost, next to anchors measured in the same run.
//
// 1. Remote: `generate` on a registered remote model against a loopback server with a fixed
//    reply, next to `execute_request` alone on the same server with the request the road sends.
//    Printed per call: both, the difference (routing, outcome records, breakers and the
//    statistics files), the autosave of the two files alone, and the difference without it.
//    Once with the model named by the request, once chosen by the router. The models directory
//    is on /dev/shm when there is one, so that the files' flushes to disk, which depend on the
//    machine's disk and load alone, stay out of the road's figure; the autosave into a directory
//    on disk is printed apart.
//    The outcome file's save (under its lock: read afresh, merge, replace) next to the plain
//    rewrite of the same document, with the file holding one model and 40 more models.
// 2. Local: `generate` on a tiny Qwen3 model in the built-in "Qwen3-0.6B"'s directory, next to
//    `generate_on_loaded_model` alone (the generation in a turn of the slot, without the road) on
//    the model the road loaded, 16 greedy tokens each, on one ggml thread.
// Each figure is the best of seven rounds; the machine's load shows in every figure alike.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/file_lock.h"
#include "core/http/loopback_server.h"
#include "inference/backend/thread_choice.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/stats_autosave.h"
#include "inference/registry/statistics_files.h"
#include "inference/temp_dir.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace {

using namespace kel;
using namespace kel::inference;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelId = "bench/remote:latest";
constexpr const char* kReply =
    R"({"choices":[{"message":{"content":"The answer is 42."}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})";

// The best of seven rounds of `calls` runs of each program, in µs per call; the programs take
// turns within every round, so that a change of the machine's load reaches them alike.
std::vector<double> best_micros(int calls, const std::vector<std::function<void()>>& programs) {
  std::vector<double> best(programs.size(), 1e300);
  for (int round = 0; round < 7; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) programs[p]();
      const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      best[p] = std::min(best[p], micros / calls);
    }
  }
  return best;
}

formats::ModelSchema remote_model(const std::string& endpoint) {
  formats::ModelSchema schema;
  schema.id = kModelId;
  schema.name = "bench-remote";
  schema.provider = "bench";
  schema.context_length = 32768;
  schema.capabilities = {formats::ModelCapability::generate};
  formats::RemoteApiSource api;
  api.endpoint = endpoint;
  api.api_key_env = "KEL_BENCH_ENGINE_KEY";
  schema.source = api;
  return schema;
}

formats::GenerateRequest bench_request(std::optional<std::string> model, std::size_t tokens) {
  formats::GenerateRequest request;
  request.prompt = "What is the answer to everything?";
  request.model = std::move(model);
  request.params.max_tokens = tokens;
  request.params.temperature = 0;
  return request;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "generate_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Engines whose models directory is `models`: one with the remote model alone, one with the
// tiny local model too.
EngineHandle remote_engine(const std::filesystem::path& models,
                           const formats::ModelSchema& schema) {
  InferenceConfig config;
  config.models_dir = models;
  auto engine = new_inference_engine(config);
  register_model_schema(engine->registry, schema);
  return engine;
}

void bench_remote(const EngineHandle& engine, const formats::ModelSchema& schema, int calls) {
  remote::RemoteRequest alone;
  alone.prompt = "What is the answer to everything?";
  alone.max_tokens = 64;
  alone.temperature = 0;
  auto execute = [&] {
    check(async::block_on(engine->remote->execute_request(schema, alone)).value().ok(),
          "execute_request");
  };
  auto autosave = [&] { (void)async::block_on(autosave_inference_stats(engine)); };
  std::printf("remote: generate against a loopback server with a fixed reply (%d calls)\n", calls);
  for (const bool routed : {false, true}) {
    const auto request = bench_request(routed ? std::nullopt : std::optional(kModelId), 64);
    auto road = [&] {
      auto result = async::block_on(generate(engine, request)).value();
      check(result.ok(), "generate");
      if (result->model_used != "bench-remote") {
        std::fprintf(stderr, "generate_bench: the road answered with %s\n",
                     result->model_used.c_str());
        std::exit(1);
      }
    };
    road();  // warm: connection, runtime, files
    const auto figures = best_micros(calls, {road, execute, autosave});
    const double ours = figures[0], anchor = figures[1], saving = figures[2];
    std::printf(
        "  %-14s road %.1f us/call, execute_request alone %.1f us, added %.1f us; "
        "autosave alone %.1f us, added without it %.1f us (target < 100)\n",
        routed ? "router's choice" : "named model", ours, anchor, ours - anchor, saving,
        ours - anchor - saving);
  }
}

void bench_local(const EngineHandle& engine, int calls) {
  const auto request = bench_request(std::string("Qwen3-0.6B"), 16);
  auto road = [&] {
    auto result = async::block_on(generate(engine, request)).value();
    check(result.ok(), "local generate");
  };
  road();  // loads the model into the slot
  auto alone = [&] {
    auto text = async::block_on(generate_on_loaded_model(engine, request)).value();
    check(text.ok(), "generate_on_loaded_model");
  };
  const auto figures = best_micros(calls, {road, alone});
  const double ours = figures[0], anchor = figures[1];
  std::printf(
      "local: generate on a tiny model, 16 tokens (%d calls)\n"
      "  road %.1f us/call, generate_on_loaded_model alone %.1f us, added %.1f us (%.2fx)\n",
      calls, ours, anchor, ours - anchor, ours / anchor);
}

// One success recorded, then the outcome file saved: merged under the file's lock, or (the
// anchor) its document rewritten whole from the tracker's profiles.
void bench_outcome_save(const std::filesystem::path& dir, int calls) {
  for (const int others : {0, 40}) {
    const auto file = dir / ("outcomes-" + std::to_string(others) + ".json");
    OutcomeTracker tracker;
    for (int i = 0; i < others; ++i) {
      const std::string id = "other/model-" + std::to_string(i);
      ModelProfile profile = new_model_profile(id);
      profile.total_calls = profile.success_count = 10;
      profile.task_stats["generate"] = {10, 0, 0, 120.0, 0.6};
      profile.task_stats["code"] = {4, 0, 1, 300.0, 0.4};
      tracker.profiles[id] = std::move(profile);
    }
    auto record = [&] {
      outcome_tracker_record_success(
          tracker,
          outcome_tracker_record_start(tracker, kModelId, InferenceTaskKind::generate, "r"), 80, 12,
          6);
    };
    auto merged = [&] {
      record();
      auto locked = core::lock_file(file);
      check(locked && save_outcome_profiles(tracker, file, *locked), "merged save");
    };
    auto rewritten = [&] {
      record();
      check(save_outcome_profiles_file(file, outcome_profiles_snapshot(tracker)).ok(), "rewrite");
    };
    merged();
    const auto figures = best_micros(calls, {merged, rewritten});
    std::printf(
        "  outcome file of %d models: merged save %.1f us, plain rewrite %.1f us, "
        "added %.1f us\n",
        others + 1, figures[0], figures[1], figures[0] - figures[1]);
  }
}

void install_tiny_model(const std::filesystem::path& models) {
  const auto dir = models / "Qwen3-0.6B";
  std::filesystem::create_directories(dir);
  fixtures::TinyQwen3Spec spec;
  spec.context_length = 256;
  spec.keep_reference = false;
  spec.favoured_token = 'a';  // never an end token: every call keeps 16 tokens
  spec.favour = 40.0f;
  check(fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string()).ok(), "model writing");
  std::ofstream(dir / "tokenizer.json") << fixtures::tiny_tokenizer_json();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The tiny model gains nothing from more threads, and a loaded machine makes them spin.
  set_default_thread_count(1);
  kel::testing::TempDir disk;
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  kel::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KEL_BENCH_ENGINE_KEY", "sk-bench", 1);
  http::testing::LoopbackServer server(
      [](http::testing::ServerConnection& c, const http::testing::ServerRequest&) {
        c.send(http::testing::response(200, kReply, "Content-Type: application/json\r\n"));
      });
  const auto schema = remote_model(server.url(""));
  std::printf("models directory in %s\n", home.path().parent_path().c_str());
  bench_remote(remote_engine(home.path() / "remote", schema), schema, calls);

  auto on_disk = remote_engine(disk.path(), schema);
  (void)async::block_on(generate(on_disk, bench_request(kModelId, 64)));
  auto autosave = [&] { (void)async::block_on(autosave_inference_stats(on_disk)); };
  const double saving = best_micros(std::max(1, calls / 20), {autosave})[0];
  std::printf("  autosave into %s (flushed to disk): %.1f us\n", disk.path().c_str(), saving);
  bench_outcome_save(home.path() / "outcomes", std::max(1, calls / 4));

  const auto local_models = home.path() / "local";
  install_tiny_model(local_models);
  bench_local(remote_engine(local_models, schema), std::max(1, calls / 20));
  return 0;
}
