// route <prompt file> [--tools] [--image] [--tokens N] [--workload W] [--seed S]: prints the
// routing decision for the prompt as compact JSON, over the model registry, outcome profiles
// and benchmark priors of HOME's ~/.kel, exactly as an engine started now would route it.
//
// --tools and --image say the request carries tool definitions or image input; --tokens is the
// prompt-size estimate (0, the default, switches the context-fit step off); W is interactive
// (default), batch or background. With --seed the Thompson draws come from splitmix64 seeded
// with S, so another program can replay the choice; without it they are random. Nothing is
// written: an outcome file that does not read is reported and left as it is.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "inference/registry/model_registry.h"
#include "inference/routing/adaptive_router.h"
#include "inference/routing/benchmark_priors.h"

namespace {

using namespace kel::inference;

struct Options {
  std::string prompt_file;
  RouteRequest request;
  std::optional<std::uint64_t> seed;
};

int usage() {
  std::cerr << "usage: route <prompt file> [--tools] [--image] [--tokens N] "
               "[--workload interactive|batch|background] [--seed S]\n";
  return 2;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<kel::formats::RoutingWorkload> parse_workload(std::string_view text) {
  const auto& names = kel::json::EnumTraits<kel::formats::RoutingWorkload>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<kel::formats::RoutingWorkload>(i);
  }
  return std::nullopt;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tools") {
      options.request.has_tools = true;
    } else if (arg == "--image") {
      options.request.has_image_input = true;
    } else if (arg == "--tokens" && has_value) {
      auto tokens = parse_count(argv[++i]);
      if (!tokens) return std::nullopt;
      options.request.prompt_tokens = *tokens;
    } else if (arg == "--workload" && has_value) {
      auto workload = parse_workload(argv[++i]);
      if (!workload) return std::nullopt;
      options.request.workload = *workload;
    } else if (arg == "--seed" && has_value) {
      options.seed = parse_count(argv[++i]);
      if (!options.seed) return std::nullopt;
    } else if (options.prompt_file.empty() && !arg.starts_with("--")) {
      options.prompt_file = std::string(arg);
    } else {
      return std::nullopt;
    }
  }
  if (options.prompt_file.empty()) return std::nullopt;
  return options;
}

// The engine's start-up view of the statistics, read without touching the files.
OutcomeTracker load_tracker(const std::filesystem::path& models_dir) {
  OutcomeTracker tracker = outcome_tracker_new();
  const auto path = models_dir / "outcome_profiles.json";
  auto text = kel::read_file_if_exists(path);
  if (!text) {
    std::cerr << "route: " << text.error() << '\n';
  } else if (*text) {
    auto profiles = kel::formats::parse_outcome_profiles_json(**text);
    if (!profiles) {
      std::cerr << "route: cannot read " << path.string() << ": " << profiles.error().display()
                << '\n';
    } else {
      for (auto& profile : *profiles) tracker.profiles.insert_or_assign(profile.model_id, profile);
    }
  }
  seed_benchmark_priors(tracker, models_dir);
  return tracker;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage();
  std::ifstream in(options->prompt_file, std::ios::binary);
  if (!in) {
    std::cerr << "route: cannot read " << options->prompt_file << '\n';
    return 1;
  }
  std::stringstream prompt;
  prompt << in.rdbuf();

  const auto models_dir = default_models_dir();
  const UnifiedRegistry registry = load_unified_registry(models_dir);
  if (registry.load_error)
    std::cerr << "route: models.json not used: " << *registry.load_error << '\n';
  const OutcomeTracker tracker = load_tracker(models_dir);
  const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile());
  RandomSource64 random = thread_random_u64;
  if (options->seed) random = SplitMix64(*options->seed);
  const RoutingDecision decision =
      adaptive_route(router, prompt.str(), registry, tracker, options->request, random);
  std::cout << write_routing_decision_json(decision) << '\n';
  return 0;
}
