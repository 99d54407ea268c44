// Times one routing decision over the 39 catalogue models, all available and each with an
// outcome profile, and prints per-call percentiles in microseconds.
//
// Prompts without code: p50 and p99 of `adaptive_route` (target: p99 under 100 µs). Prompts with
// one fenced block: p50 and p99 of `adaptive_route` beside the same tree-sitter parses that
// classification runs, timed alone in the same run, and the ratio of the two medians (target:
// at most 1.3x). Times are CPU time of the measuring thread, so other load on a shared machine
// counts little. Published gateway figures are printed beside them for scale.
//
//   routing_bench [calls per prompt]     (default 2000)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ast/parse_code_structure.h"
#include "core/unicode.h"
#include "inference/registry/builtin_catalogue.h"
#include "inference/routing/adaptive_router.h"
#include "inference/routing/task_complexity.h"

namespace {

using namespace kel::inference;

// CPU time used so far by the calling thread, in µs: 2 s and 500,000 ns give 2,000,500. Only the
// difference of two readings on the same thread means anything, and work handed to another thread
// would not be counted.
double thread_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Takes a copy, since sorting must not disturb the caller's samples. The samples must not be
// empty, which holds because main allows no fewer than one call per prompt.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // The index is q times the count, cut down to a whole number and capped at the last sample:
    // for 10,000 samples p50 reads index 5,000 and p99 index 9,900. Nothing is interpolated.
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.99)};
}

template <class Work>
std::vector<double> time_calls(const std::vector<std::string>& prompts, int calls, Work work) {
  std::vector<double> samples;
  samples.reserve(prompts.size() * static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    // Each round goes through all the prompts once, so a slow spell spreads over them instead of
    // falling on one. The percentiles then cover the prompts mixed together, not each on its own.
    for (const std::string& prompt : prompts) {
      const double start = thread_micros();
      work(prompt);
      // The clock is read before push_back stores the sample, so the bookkeeping stays outside the
      // measured span.
      samples.push_back(thread_micros() - start);
    }
  }
  return samples;
}

UnifiedRegistry available_catalogue() {
  UnifiedRegistry registry;
  for (auto& model : builtin_model_catalogue()) {
    model.available = true;
    // The key is copied out first because the model that holds it is moved into the map in the
    // next statement.
    std::string id = model.id;
    registry.entries.emplace(std::move(id), std::move(model));
  }
  return registry;
}

// Gives each registry entry a made-up profile that depends only on its position n in the
// iteration, so no random input is involved. For n = 8 that is 3 + 1 = 4 calls, 4 * 800 = 3200 ms
// of total latency and a quality of 0.58.
OutcomeTracker profiled(const UnifiedRegistry& registry) {
  OutcomeTracker tracker;
  std::uint64_t n = 0;
  for (const auto& [id, model] : registry.entries) {
    ModelProfile profile = new_model_profile(id);
    profile.total_calls = profile.success_count = 3 + n % 7;
    profile.fail_count = n % 3;
    profile.total_latency_ms = 800 * profile.total_calls;
    profile.ema_quality = 0.5 + 0.01 * static_cast<double>(n % 40);
    for (const char* kind : {"generate", "code", "reasoning"}) {
      profile.task_stats[kind] = TaskStats{profile.total_calls, 0, 0, 750.0, profile.ema_quality};
    }
    tracker.profiles.emplace(id, std::move(profile));
    ++n;
  }
  return tracker;
}

// The parses that classification runs for a prompt's one closed block.
void parse_block_like_classification(const std::string& prompt) {
  const std::size_t open = prompt.find("```");
  // Skips the rest of the fence line, language tag included, so the tag plays no part in which
  // languages are tried. The prompt must contain a closed block as built by fenced, because the
  // find results are not checked.
  const std::size_t start = prompt.find('\n', open) + 1;
  const std::size_t close = prompt.find("```", start);
  const std::string_view block =
      kel::core::trim_white_space(std::string_view(prompt).substr(start, close - start));
  for (auto language :
       {kel::ast::CodeLanguage::Rust, kel::ast::CodeLanguage::Python, kel::ast::CodeLanguage::Tsx,
        kel::ast::CodeLanguage::JavaScript, kel::ast::CodeLanguage::Go}) {
    auto structure = kel::ast::parse_code_structure(block, language);
    // The first language that yields a symbol ends the search, so the cost depends on the block: a
    // Rust function can stop after one parse, while text in which no language finds a symbol pays
    // for all five.
    if (structure && !structure->symbols.empty()) return;
  }
}

std::string fenced(std::string_view tag, std::string_view code) {
  return "Can you review this?\n```" + std::string(tag) + "\n" + std::string(code) + "\n```\n";
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the lower bound turns that, or a negative
  // count, into one call per prompt.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const UnifiedRegistry registry = available_catalogue();
  const OutcomeTracker tracker = profiled(registry);
  const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile());
  SplitMix64 source(1);
  // std::ref makes the random source draw from this one generator, which therefore has to outlive
  // it. The fixed seed starts each run of the program from the same state.
  const RandomSource64 random = std::ref(source);
  auto route = [&](const std::string& prompt) {
    RouteRequest request;
    // The token estimate is made inside the timed call, so it counts towards the routing figure.
    request.prompt_tokens = tokens_estimate(prompt);
    const RoutingDecision d = adaptive_route(router, prompt, registry, tracker, request, random);
    // A decision without a model stops the program, so an empty result can't pass as a fast one.
    if (d.model_id.empty()) std::abort();
  };

  const std::vector<std::string> plain = {
      "hi",
      "What is the capital of France?",
      "Write a friendly note to my neighbour thanking them for watering the plants while I was "
      "away, and mention that I brought back some tea for them from the trip.",
      "Compare the trade-offs of event sourcing and a plain relational schema for an order "
      "system with heavy reporting needs, step by step.",
      "Please fix the failing build: the linker reports an undefined reference to main.",
  };
  const std::vector<std::string> with_code = {
      fenced("rust", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}"),
      fenced("python", "def area(r):\n    return 3.14159 * r * r"),
      fenced("go", "package main\n\nfunc Double(x int) int {\n\treturn 2 * x\n}"),
      fenced("text", "the quick brown fox jumps over the lazy dog"),
  };

  // Untimed warm-up: 200 calls are 40 rounds of the five plain prompts, which keeps first-use
  // costs on that path out of the p99.
  for (int i = 0; i < 200; ++i) route(plain[static_cast<std::size_t>(i) % plain.size()]);
  const Percentiles no_code = percentiles(time_calls(plain, calls, route));
  const Percentiles code = percentiles(time_calls(with_code, calls, route));
  // Same prompts and same number of calls as the line above, so the two medians can be divided. At
  // 130 µs for routing and 100 µs for the parses the ratio is 1.30x, just on target.
  const Percentiles parses =
      percentiles(time_calls(with_code, calls, parse_block_like_classification));

  std::printf(
      "adaptive_route over %zu catalogue models, all available, each profiled (%d calls "
      "per prompt, thread CPU time)\n",
      registry.entries.size(), calls);
  std::printf("  prompts without code:   p50 %8.2f us   p99 %8.2f us   (target p99 < 100 us)\n",
              no_code.p50, no_code.p99);
  std::printf("  one fenced block:       p50 %8.2f us   p99 %8.2f us\n", code.p50, code.p99);
  std::printf("  its tree-sitter parses: p50 %8.2f us   p99 %8.2f us\n", parses.p50, parses.p99);
  std::printf("  routing / parses alone: %.2fx at p50   (target <= 1.3x)\n", code.p50 / parses.p50);
  std::printf("published gateway figures, for scale (other machines, whole requests):\n");
  std::printf("  LiteLLM proxy: 3 / 17 / 31 ms P50 / P90 / P99;  Bifrost: 11 us mean\n");
  return 0;
}
