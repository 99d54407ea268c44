// The pooled tables: they hold what standard tables hold through growth past
// huge-page blocks, erasing and reuse of freed nodes, moves and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "memgine/node_pool.h"

namespace kel::memgine {
namespace {

std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  return state >> 33;
}

// Random inserts, updates and erases on a pooled table and a standard one,
// with keys short enough to sit inside their strings and long enough not to.
template <class Pooled, class Standard, class MakeValue>
void mirror_random_changes(Pooled& pooled, Standard& standard, MakeValue make_value,
                           std::uint64_t seed) {
  for (int step = 0; step < 80000; ++step) {
    const std::uint64_t r = next_random(seed);
    std::string key =
        (r % 7 == 0 ? "a key long enough to be held apart " : "k") + std::to_string(r % 40000);
    if (r % 5 == 0) {
      EXPECT_EQ(pooled.erase(key), standard.erase(key));
      continue;
    }
    pooled[key] = make_value(r);
    standard[key] = make_value(r);
  }
}

template <class Pooled, class Standard>
void expect_same(const Pooled& pooled, const Standard& standard) {
  ASSERT_EQ(pooled.size(), standard.size());
  for (const auto& [key, value] : standard) {
    auto found = pooled.find(key);
    ASSERT_NE(found, pooled.end()) << key;
    EXPECT_EQ(found->second, value) << key;
  }
}

TEST(NodePool, PooledTablesHoldWhatStandardTablesHold) {
  PooledHashMap<std::string, std::uint64_t> counts;
  std::unordered_map<std::string, std::uint64_t> counts_want;
  mirror_random_changes(
      counts, counts_want, [](std::uint64_t r) { return r; }, 1);
  expect_same(counts, counts_want);

  PooledMap<std::string, std::vector<std::uint32_t>> lists;
  std::map<std::string, std::vector<std::uint32_t>> lists_want;
  auto list = [](std::uint64_t r) { return std::vector<std::uint32_t>(r % 4, 7u); };
  mirror_random_changes(lists, lists_want, list, 2);
  expect_same(lists, lists_want);
  EXPECT_TRUE(std::equal(lists.begin(), lists.end(), lists_want.begin(), lists_want.end()));
}

TEST(NodePool, CopiesAreIndependentAndMovedTablesKeepTheirNodes) {
  PooledHashMap<std::string, std::uint64_t> table;
  for (std::uint64_t i = 0; i < 50000; ++i) table["n" + std::to_string(i)] = i;
  PooledHashMap<std::string, std::uint64_t> copy = table;
  for (std::uint64_t i = 0; i < 50000; i += 2) copy.erase("n" + std::to_string(i));
  copy["extra"] = 1;
  EXPECT_EQ(table.size(), 50000u);
  EXPECT_EQ(table.at("n0"), 0u);
  EXPECT_EQ(copy.size(), 25001u);

  PooledHashMap<std::string, std::uint64_t> moved = std::move(table);
  EXPECT_EQ(moved.at("n49999"), 49999u);
  moved = std::move(copy);  // the old nodes go back to the old pool, which goes away
  EXPECT_EQ(moved.size(), 25001u);
  EXPECT_EQ(moved.at("n1"), 1u);
  moved = PooledHashMap<std::string, std::uint64_t>();
  EXPECT_TRUE(moved.empty());
  moved["again"] = 2;
  EXPECT_EQ(moved.at("again"), 2u);
}

}  // namespace
}  // namespace kel::memgine
