// What the two local-inference benchmarks share: the synthetic files with real models' shapes,
// one llama-bench run and its figures, the spread of a set of samples, the load average.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "inference/backend/dense_model.h"
#include "inference/backend/moe_model.h"
#include "tiny_qwen3.h"

namespace kel::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t);

// The 1, 5 and 15 minute load averages, as uptime prints them.
std::string load_average();

// Qwen3-0.6B's shapes (tied head) in the given weight type, with llama.cpp's keys.
fixtures::TinyQwen3Spec qwen3_0_6b(fixtures::WeightType type);
// Qwen3-30B-A3B's layer shapes with `layers` of its 48 layers, Q4_K, with llama.cpp's keys.
fixtures::TinyQwen3Spec qwen3_30b_a3b(uint32_t layers);
// The tests' tiny dense file (about 5 MB of 32-bit weights), with llama.cpp's keys.
fixtures::TinyQwen3Spec tiny_qwen3();

// Prefill and decode speed of one run, in tokens per second, and llama-bench's thread count.
struct Figures {
  double pp = 0, tg = 0;
  int threads = 0;
};

// Loaded weights of either kind, and the shared stack that both run.
struct Loaded {
  std::unique_ptr<inference::DenseQwen3> dense;
  std::unique_ptr<inference::Qwen3MoeWeights> moe;
  inference::Qwen3Stack* stack = nullptr;
};

Result<Loaded> load(const std::string& path, bool moe);

// One round of ours: a prefill of `prompt` random ids from an empty cache, then `gen` single-id
// steps from an empty cache (what llama-bench's ppN and tgN do). Zeros when a pass fails.
Figures run_ours(inference::Qwen3Stack& stack, int prompt, int gen, std::mt19937& rng);

// Runs a shell command and returns its standard output and its wait status (-1 when it could
// not start). The command is killed if this program ends first, however it ends.
std::pair<std::string, int> run_capturing(const std::string& command);

// Runs `command` (a llama-bench command line with -o json doing one ppN and one tgN) and returns
// both figures, or an error text that says what went wrong (the exit status, a signal, missing
// JSON or a missing figure) with the end of what the program wrote to its error stream.
Result<Figures> run_llama_bench(const std::string& command);

// Median, quartiles and range of a set of samples (quantiles interpolated between neighbours).
struct Spread {
  double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
  size_t count = 0;
};

Spread spread_of(std::vector<double> v);

}  // namespace kel::bench
