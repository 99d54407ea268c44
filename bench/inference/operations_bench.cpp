// operations_bench [calls]: what the engine's local operations cost on top of their backends,
// each next to its anchor measured in the same run on the same tiny model and text.
//
// 1. `embed` of one text and the "embed" tool with the same parameters, next to
//    `embedding_model_embed` on the model the engine loaded.
// 2. `classify` of one text against three labels, next to `generate_on_loaded_model` of the
//    generation request it sends (32 greedy tokens), on the model the engine loaded.
// Every program runs its calls inside one task, so the task runtime's entry is not counted. Each
// figure is the best of seven rounds in which the programs take turns, so a change of the
// machine's load reaches them alike; ggml runs on one thread.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "inference/backend/thread_choice.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/inference_engine.h"
#include "inference/temp_dir.h"
#include "inference/tools/inference_tools.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace {

using namespace kel;
using namespace kel::inference;
using Clock = std::chrono::steady_clock;
using Program = std::function<async::Task<bool>()>;  // one call; false when it failed

constexpr const char* kText = "The quarterly report shows revenue growth in every region.";

// Per program, the best of seven rounds of `calls` calls, in microseconds per call; negative
// when a call failed.
std::vector<double> best_micros_per_call(int calls, const std::vector<Program>& programs) {
  std::vector<double> best(programs.size(), 1e300);
  for (int round = 0; round < 7; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto timed = [&]() -> async::Task<double> {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
          const bool ok = co_await programs[p]();
          if (!ok) co_return -1.0;
        }
        co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
      };
      const double micros = async::block_on(timed()).value();
      if (micros < 0) return std::vector<double>(programs.size(), -1.0);
      best[p] = std::min(best[p], micros);
    }
  }
  return best;
}

bool write_model(const std::filesystem::path& dir, fixtures::TinyQwen3Spec spec) {
  std::filesystem::create_directories(dir);
  spec.keep_reference = false;
  if (!fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string()).ok()) return false;
  std::ofstream(dir / "tokenizer.json") << fixtures::tiny_tokenizer_json();
  return true;
}

void print_pair(const char* engine_name, double engine, const char* anchor_name, double anchor) {
  std::printf("  %-34s %10.1f us\n", engine_name, engine);
  std::printf("  %-34s %10.1f us\n", anchor_name, anchor);
  std::printf("  %-34s %10.1f us\n", "engine cost per call", engine - anchor);
}

int run_embedding(const EngineHandle& engine, int calls) {
  formats::EmbedRequest request;
  request.texts = {kText};
  const json::Value parameters =
      json::parse_value(std::string(R"({"texts":[")") + kText + "\"]}").value();
  if (!async::block_on(ensure_embedding_backend(engine)).value()) return 1;
  EmbeddingModel* model = engine->embedding_backend->model.get();
  const std::vector<Program> programs = {
      [&]() -> async::Task<bool> {
        auto vectors = co_await embed(engine, request);
        co_return vectors.ok();
      },
      [&]() -> async::Task<bool> {
        auto value = co_await execute_inference_tool(engine, "embed", parameters);
        co_return value.ok();
      },
      [&]() -> async::Task<bool> { co_return embedding_model_embed(*model, kText).ok(); },
  };
  const auto best = best_micros_per_call(calls, programs);
  if (best[0] < 0) return 1;
  std::printf("embedding one text of %zu bytes (%d calls)\n", std::string_view(kText).size(),
              calls);
  print_pair("embed", best[0], "embedding_model_embed", best[2]);
  std::printf("  %-34s %10.1f us\n", "the \"embed\" tool", best[1]);
  std::printf("  %-34s %10.1f us\n", "tool cost per call", best[1] - best[2]);
  return 0;
}

int run_classification(const EngineHandle& engine, int calls) {
  formats::ClassifyRequest request;
  request.text = kText;
  request.labels = {"finance", "sports", "weather"};
  request.model = "Qwen3-0.6B";
  const formats::GenerateRequest generation = classification_request(request);
  if (!async::block_on(ensure_local_generation_backend(engine, "Qwen3-0.6B")).value()) return 1;
  const std::vector<Program> programs = {
      [&]() -> async::Task<bool> {
        auto scores = co_await classify(engine, request);
        co_return scores.ok();
      },
      [&]() -> async::Task<bool> {
        auto text = co_await generate_on_loaded_model(engine, generation);
        co_return text.ok();
      },
  };
  const auto best = best_micros_per_call(calls, programs);
  if (best[0] < 0) return 1;
  std::printf("classifying one text against three labels, 32 greedy tokens (%d calls)\n", calls);
  print_pair("classify", best[0], "generate_on_loaded_model", best[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The tiny models gain nothing from more threads, and a loaded machine makes them spin.
  set_default_thread_count(1);
  kel::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  InferenceConfig config;
  config.models_dir = home.path() / ".kel" / "models";
  fixtures::TinyQwen3Spec embedder;
  embedder.output_weight = false;
  embedder.context_length = 256;
  fixtures::TinyQwen3Spec generator;
  generator.context_length = 1024;
  generator.favoured_token = 'x';  // every answer is the full 32 tokens
  generator.favour = 40.0f;
  if (!write_model(config.models_dir / "Qwen3-Embedding-0.6B", embedder) ||
      !write_model(config.models_dir / "Qwen3-0.6B", generator)) {
    std::fprintf(stderr, "operations_bench: writing the tiny models failed\n");
    return 1;
  }
  const EngineHandle engine = new_inference_engine(std::move(config));
  if (run_embedding(engine, calls) != 0 || run_classification(engine, calls) != 0) {
    std::fprintf(stderr, "operations_bench: an operation failed\n");
    return 1;
  }
  return 0;
}
