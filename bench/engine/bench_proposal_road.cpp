// The proposal road of execute_proposal, phase by phase, without Python:
// reading the proposal text, running it on a fresh runtime, writing the
// result as JSON, and releasing the runtime, proposal and result. The
// proposal is the Python benchmark's: state writes of {"n": i} to keys k0,
// k1, ... with no dependencies. Prints per action and phase the best time in
// nanoseconds and the heap allocations (counted by this program's operator
// new), and the best total.
//
// Usage: bench_proposal_road [actions]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "formats/execution_results.h"
#include "formats/proposal_json.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Counts, then hands over to malloc; the pairing with free is deliberate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

struct Sample {
  double ns;
  std::uint64_t allocations;
};

// Time and allocations since the last restart.
class Meter {
 public:
  Meter() { restart(); }
  void restart() {
    allocations_ = allocations.load(std::memory_order_relaxed);
    start_ = Clock::now();
  }
  Sample take() {
    const auto end = Clock::now();
    Sample s{std::chrono::duration<double, std::nano>(end - start_).count(),
             allocations.load(std::memory_order_relaxed) - allocations_};
    restart();
    return s;
  }

 private:
  Clock::time_point start_;
  std::uint64_t allocations_ = 0;
};

std::string proposal_text(std::size_t actions) {
  std::string text = R"({"id": "bench", "actions": [)";
  for (std::size_t i = 0; i < actions; ++i) {
    if (i != 0) text += ", ";
    const std::string n = std::to_string(i);
    text += R"({"id": "w)" + n + R"(", "type": "state_write", "parameters": {"key": "k)" + n +
            R"(", "value": {"n": )" + n + "}}}";
  }
  return text + "]}";
}

enum Phase { kRead, kRun, kWrite, kRelease, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"read proposal", "run", "write result", "release"};

// One pass over the road; the sample of each phase.
std::array<Sample, kPhases> measure_once(const std::string& text, Meter& meter) {
  std::array<Sample, kPhases> samples{};
  meter.restart();
  auto proposal = formats::parse_action_proposal_json(text);
  samples[kRead] = meter.take();
  if (!proposal) {
    std::fprintf(stderr, "read failed: %s\n", proposal.error().display().c_str());
    std::exit(1);
  }
  auto runtime = engine::engine_runtime_new();
  meter.restart();
  auto result = async::block_on(engine::engine_execute_proposal(runtime, *proposal));
  samples[kRun] = meter.take();
  if (!result.ok()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }
  std::string json = formats::write_proposal_result_json(*result);
  samples[kWrite] = meter.take();
  runtime.reset();
  proposal = json::ReadResult<ir::ActionProposal>(ir::ActionProposal{});
  result = Result<formats::ProposalResult>(formats::ProposalResult{});
  std::string().swap(json);
  samples[kRelease] = meter.take();
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t actions = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::string text = proposal_text(actions);
  Meter meter;
  std::array<Sample, kPhases> best;
  best.fill(Sample{1e300, 0});
  double best_total = 1e300;
  for (int i = 0; i < 30; ++i) {
    const auto samples = measure_once(text, meter);
    double total = 0;
    for (int p = 0; p < kPhases; ++p) {
      total += samples[p].ns;
      if (samples[p].ns < best[p].ns) best[p] = samples[p];
    }
    best_total = std::min(best_total, total);
  }
  const double n = static_cast<double>(actions);
  std::printf("%zu state writes, %zu bytes of proposal text; best of 30, per action:\n", actions,
              text.size());
  std::printf("  %-14s %8s %12s\n", "phase", "ns", "allocations");
  for (int p = 0; p < kPhases; ++p)
    std::printf("  %-14s %8.0f %12.1f\n", kPhaseNames[p], best[p].ns / n, best[p].allocations / n);
  std::printf("  %-14s %8.0f\n", "best total", best_total / n);
  return 0;
}
