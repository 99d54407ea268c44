// The proposal road of execute_proposal, phase by phase, without Python:
// reading the proposal text, running it on a fresh runtime, writing the
// result as JSON, and releasing the runtime, proposal and result. The
// proposal is the Python benchmark's: state writes of {"n": i} to keys k0,
// k1, ... with no dependencies. Prints the best time of each phase in
// nanoseconds per action, and their sum, with the heap allocations each
// phase made per action (counted by this program's operator new).
//
// Usage: bench_proposal_road [actions]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "core/async/async.h"
#include "engine/replanning.h"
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

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

struct Phases {
  double read = 1e300, run = 1e300, write = 1e300, release = 1e300, total = 1e300;
  std::uint64_t read_allocs = 0, run_allocs = 0, write_allocs = 0;
};

std::uint64_t allocations_since(std::uint64_t& mark) {
  const std::uint64_t now = allocations.load(std::memory_order_relaxed);
  return now - std::exchange(mark, now);
}

void measure_once(const std::string& text, Phases& best) {
  std::uint64_t mark = allocations.load(std::memory_order_relaxed);
  const auto t0 = Clock::now();
  auto proposal = formats::parse_action_proposal_json(text);
  if (!proposal) {
    std::fprintf(stderr, "read failed: %s\n", proposal.error().display().c_str());
    std::exit(1);
  }
  const double read = since(t0);
  best.read_allocs = allocations_since(mark);

  auto runtime = engine::engine_runtime_new();
  allocations_since(mark);
  const auto t1 = Clock::now();
  auto result = async::block_on(engine::engine_execute_proposal(runtime, *proposal));
  const double run = since(t1);
  best.run_allocs = allocations_since(mark);
  if (!result.ok()) {
    std::fprintf(stderr, "run failed\n");
    std::exit(1);
  }

  const auto t2 = Clock::now();
  std::string json = formats::write_proposal_result_json(*result);
  const double write = since(t2);
  best.write_allocs = allocations_since(mark);

  const auto t3 = Clock::now();
  runtime.reset();
  proposal = json::ReadResult<ir::ActionProposal>(ir::ActionProposal{});
  result = Result<formats::ProposalResult>(formats::ProposalResult{});
  std::string().swap(json);
  const double release = since(t3);

  best.read = std::min(best.read, read);
  best.run = std::min(best.run, run);
  best.write = std::min(best.write, write);
  best.release = std::min(best.release, release);
  best.total = std::min(best.total, read + run + write + release);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t actions = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::string text = proposal_text(actions);
  Phases best;
  for (int i = 0; i < 30; ++i) measure_once(text, best);
  const double n = static_cast<double>(actions);
  std::printf("%zu state writes, %zu bytes of proposal text; best of 30, per action:\n", actions,
              text.size());
  std::printf("  phase               ns  allocations\n");
  std::printf("  read proposal  %8.0f %12.1f\n", best.read / n, best.read_allocs / n);
  std::printf("  run            %8.0f %12.1f\n", best.run / n, best.run_allocs / n);
  std::printf("  write result   %8.0f %12.1f\n", best.write / n, best.write_allocs / n);
  std::printf("  release        %8.0f\n", best.release / n);
  std::printf("  best total     %8.0f\n", best.total / n);
  return 0;
}
