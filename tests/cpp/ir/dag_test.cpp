// Dependency levels: last-writer dependencies, write-after-write chains,
// effects, and a long chain to show the levels stay linear.
#include <gtest/gtest.h>

#include "ir/dag.h"

namespace kel::ir {
namespace {

using Levels = std::vector<std::vector<std::size_t>>;

// Takes a JSON value rather than text so that a case can pass the number 5, which must not count
// as a written key.
Action writes(json::Value key) {
  Action a;
  a.type = ActionType::state_write;
  a.parameters["key"] = std::move(key);
  return a;
}
Action depends(std::vector<std::string> keys) {
  Action a;
  a.state_dependencies = std::move(keys);
  return a;
}
// Only the key matters to the levels. Two actions with the same effect share a level, unlike two
// state writes, which are chained.
Action effects(std::string key) {
  Action a;
  a.expected_effects[key] = 1;
  return a;
}

TEST(ExecutionLevels, Cases) {
  struct Case {
    const char* name;
    std::vector<Action> actions;
    Levels expected;
  };
  // Each inner list is a level of action indices. In "last writer after the reader" the last
  // writer of "a" is action 2, which comes after reader 1, so the reader waits for nothing and
  // stays in level 0, while action 2 follows the write at 0 into level 1. In "mixed", action 2
  // still waits for the write of "b" at index 1.
  const Case cases[] = {
      {"empty", {}, {}},
      {"independent", {Action{}, Action{}, Action{}}, {{0, 1, 2}}},
      {"reader after writer", {writes("a"), depends({"a"})}, {{0}, {1}}},
      {"last writer after the reader", {writes("a"), depends({"a"}), writes("a")}, {{0, 1}, {2}}},
      {"effect writer", {effects("a"), depends({"a"})}, {{0}, {1}}},
      {"two effect writers", {effects("a"), effects("a")}, {{0, 1}}},
      {"writer comes later", {depends({"a"}), writes("a")}, {{0, 1}}},
      {"self dependency",
       {[] {
         // The action is its own last writer, which must not make it wait for itself.
         auto a = writes("a");
         a.state_dependencies = {"a"};
         return a;
       }()},
       {{0}}},
      {"two writes", {writes("k"), writes("k")}, {{0}, {1}}},
      {"three writes", {writes("k"), writes("k"), writes("k")}, {{0}, {1}, {2}}},
      {"numeric key is no writer", {writes(5), writes(5), depends({"5"})}, {{0, 1, 2}}},
      {"mixed",
       {writes("a"), writes("b"), depends({"a", "b"}), writes("a"), depends({"b"})},
       {{0, 1}, {2, 3, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_execution_levels(c.actions), c.expected) << c.name;
}

TEST(ExecutionLevels, LongWriteChainGivesOneLevelPerAction) {
  std::vector<Action> chain(20000, writes("k"));
  Levels levels = compute_execution_levels(chain);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_EQ(levels.size(), chain.size());
  EXPECT_EQ(levels.back(), std::vector<std::size_t>{chain.size() - 1});
}

}  // namespace
}  // namespace kel::ir
