// The consolidation pass without a model over 10,000 and 100,000 nodes:
// chains of four versions of a fact (two old versions go), plus 2,000
// crafted conversation turns far over the layer's budget (summarised in
// chunks, then promoted to facts). Prints the best of three passes, each on
// a freshly built memory, after a warm-up, and the cost per node. Target: linear growth, the
// 100,000-node pass within 12x of the 10,000-node one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "memgine/crafted_memory.h"

namespace {

using namespace kel::memgine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTurns = 2000;
constexpr std::size_t kChain = 4;

const char* const kTurnTexts[] = {
    "we looked at the logs together",         "the deploy went out this morning",
    "We decided to move the launch. Fine",    "what about the cache size",
    "lunch was good and the weather is nice", "they agreed to review the plan",
};

Memgine memory_of(std::size_t nodes) {
  Memgine m = memgine_new();
  std::size_t facts = nodes - kTurns;
  for (std::size_t chain = 0; chain * kChain < facts; ++chain) {
    std::string id = "fact" + std::to_string(chain);
    std::optional<std::string> previous;
    for (std::size_t v = 0; v < kChain && chain * kChain + v < facts; ++v) {
      std::string version = id + "v" + std::to_string(v);
      m.ingest_fact(version, "subject" + std::to_string(chain), "value " + version, "user", "peer",
                    kel::core::Timestamp{static_cast<std::int64_t>(chain), 0}, "global", previous,
                    {}, false);
      previous = version;
    }
  }
  for (std::size_t t = 0; t < kTurns; ++t) {
    MemoryNode turn;
    turn.kind = NodeKind::Turn;
    turn.key = "turn";
    turn.content = std::string(kTurnTexts[t % 6]) + " (turn " + std::to_string(t) + ")";
    turn.created_at = kel::core::Timestamp{static_cast<std::int64_t>(1000000 + t), 0};
    turn.layer = kConversationLayer;
    insert_crafted_node(m, std::move(turn));
  }
  return m;
}

double best_pass_ms(std::size_t nodes, kel::formats::ConsolidationReport& report) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    Memgine m = memory_of(nodes);
    Clock::time_point start = Clock::now();
    auto outcome = kel::async::block_on(m.consolidate());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return -1;
    }
    report = *outcome;
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main() {
  // The first passes of a process pay for starting the task runtime and for faulting in the
  // heap that the largest memory needs, so one warm-up pass on it comes first.
  kel::formats::ConsolidationReport warm_up;
  if (best_pass_ms(100000, warm_up) < 0) return 1;
  double small = 0;
  for (std::size_t nodes : {std::size_t{10000}, std::size_t{100000}}) {
    kel::formats::ConsolidationReport report;
    double ms = best_pass_ms(nodes, report);
    if (ms < 0) return 1;
    if (nodes == 10000) small = ms;
    std::printf(
        "consolidate %6zu nodes: %8.2f ms  %7.1f ns/node  (superseded_gc %llu, turns_compacted "
        "%llu, summaries %llu, facts %llu, nodes after %llu)\n",
        nodes, ms, ms * 1e6 / static_cast<double>(nodes),
        static_cast<unsigned long long>(report.superseded_gc),
        static_cast<unsigned long long>(report.turns_compacted),
        static_cast<unsigned long long>(report.summaries_created),
        static_cast<unsigned long long>(report.conv_facts_extracted),
        static_cast<unsigned long long>(report.total_nodes));
    if (nodes == 100000)
      std::printf("growth 100,000 / 10,000 nodes: %.2fx (target: within 12x)\n", ms / small);
  }
  return 0;
}
