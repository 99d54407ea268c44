// State store: the change log, snapshots and restore, rolling back one
// writer's changes among others, and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/json/writer.h"
#include "state/state_store.h"

namespace kel::state {
namespace {

std::string text(const std::optional<json::Value>& v) {
  return v ? json::to_compact(*v) : "none";
}

TEST(StateStore, LogRecordsOldAndNewValues) {
  StateStore store;
  EXPECT_TRUE(store.keys().empty());
  const std::uint64_t mark = store.change_count();
  EXPECT_TRUE(store.changes_since(mark).empty());
  store.set("k", 1, "a1");
  store.set("k", 2, "a2");
  auto changes = store.changes_since(mark);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].source, "a1");
  EXPECT_EQ(text(changes[0].old_value), "none");
  EXPECT_EQ(text(changes[1].old_value), "1");
  EXPECT_EQ(text(changes[1].new_value), "2");
  EXPECT_TRUE(store.changes_since(99).empty());
}

TEST(StateStore, FirstNewValuesSinceAMarkKeepTheFirstWriteOfEachKey) {
  StateStore store;
  store.set("before", 0, "x");
  const std::uint64_t mark = store.change_count();
  store.set("a", 1, "x");
  store.set("b", 2, "x");
  store.set("a", 3, "x");
  store.rollback_own_changes(mark, [](std::string_view s) { return s == "x"; });
  // The undo entries come after the writes, so they never count as first.
  const ir::Map values = store.first_new_values_since(mark);
  EXPECT_EQ(json::to_compact(json::Value(values)), R"({"a":1,"b":2})");
  EXPECT_TRUE(store.first_new_values_since(store.change_count()).empty());
}

TEST(StateStore, NullValueExistsAndReadsAsNull) {
  StateStore store;
  store.set("n", nullptr, "python");
  EXPECT_TRUE(store.exists("n"));
  EXPECT_EQ(text(store.get("n")), "null");
  EXPECT_EQ(text(store.get("missing")), "none");
  EXPECT_FALSE(store.is_pending_write("n"));
  EXPECT_FALSE(store.is_pending_write("missing"));
}

TEST(StateStore, RestorePutsSnapshotBackAndCutsLog) {
  StateStore store;
  store.set("a", 1, "x");
  StateSnapshot snap = store.snapshot();
  const std::uint64_t mark = store.change_count();
  store.set("a", 2, "y");
  store.set("b", 3, "y");
  store.restore(snap, mark);
  EXPECT_EQ(text(store.get("a")), "1");
  EXPECT_FALSE(store.exists("b"));
  EXPECT_EQ(store.change_count(), mark);

  store.set("c", 4, "z");
  store.restore(store.snapshot(), 100);  // a length past the end keeps the log
  EXPECT_EQ(store.change_count(), 2u);
  store.restore(store.snapshot(), 0);
  EXPECT_EQ(store.change_count(), 0u);
  EXPECT_TRUE(store.exists("c"));
}

TEST(StateStore, RollbackUndoesOwnWritesAndKeepsOtherWriters) {
  StateStore store;
  store.set("mine", "before", "setup");
  store.set("shared", "before", "setup");
  store.set("overwritten", "before", "setup");
  const std::uint64_t mark = store.change_count();
  auto own = [](std::string_view source) { return source.starts_with("run1:"); };

  store.set("mine", "run1", "run1:a");
  store.set("fresh", "run1", "run1:a");
  store.set("shared", "other", "run2:b");  // another writer first ...
  store.set("shared", "run1", "run1:b");   // ... then this run
  store.set("overwritten", "run1", "run1:c");
  store.set("overwritten", "other", "run2:c");  // another writer last
  store.set("theirs", "other", "run2:d");

  auto restored = store.rollback_own_changes(mark, own);
  EXPECT_EQ(restored, (std::vector<std::string>{"fresh", "mine", "shared"}));
  EXPECT_EQ(text(store.get("mine")), "\"before\"");
  EXPECT_FALSE(store.exists("fresh"));
  EXPECT_EQ(text(store.get("shared")), "\"other\"");
  EXPECT_EQ(text(store.get("overwritten")), "\"other\"");
  EXPECT_EQ(text(store.get("theirs")), "\"other\"");
  // Other writers' entries stay where they were; the undo is recorded after them.
  auto log = store.changes_since(mark);
  ASSERT_EQ(log.size(), 7u + 3u);
  EXPECT_EQ(log[2].source, "run2:b");
  EXPECT_TRUE(std::all_of(log.begin() + 7, log.end(),
                          [](const StateChange& c) { return c.source == kRollbackSource; }));
}

TEST(StateStore, RollbacksOfTwoWritersComposeInEitherOrder) {
  for (bool a_first : {true, false}) {
    StateStore store;
    store.set("k", "base", "setup");
    store.set("k", "a", "A");
    store.set("k", "b", "B");
    auto by = [](const char* who) { return [who](std::string_view s) { return s == who; }; };
    store.rollback_own_changes(1, by(a_first ? "A" : "B"));
    EXPECT_EQ(text(store.get("k")), a_first ? "\"b\"" : "\"a\"");
    store.rollback_own_changes(1, by(a_first ? "B" : "A"));
    EXPECT_EQ(text(store.get("k")), "\"base\"") << a_first;
  }
}

TEST(StateStore, RollbackKeepsTheMarksOfOtherWritersValid) {
  StateStore store;
  auto by = [](const char* who) { return [who](std::string_view s) { return s == who; }; };
  const std::uint64_t mark_y = store.change_count();
  store.set("y", 1, "Y");
  const std::uint64_t mark_x = store.change_count();  // taken after Y's write
  store.rollback_own_changes(mark_y, by("Y"));
  store.set("x", 1, "X");
  ASSERT_EQ(store.changes_since(mark_x).back().source, "X");
  store.rollback_own_changes(mark_x, by("X"));
  EXPECT_FALSE(store.exists("x"));
  EXPECT_FALSE(store.exists("y"));
}

TEST(StateStore, ConcurrentWritersAndReaders) {
  StateStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string source = std::string("t").append(std::to_string(t));
      for (int i = 0; i < 500; ++i) {
        store.set(std::string("k").append(std::to_string(i % 7)), i, source);
        (void)store.get("k3");
        (void)store.snapshot();
        (void)store.changes_since(store.change_count() > 10 ? store.change_count() - 10 : 0);
      }
      store.rollback_own_changes(0, [&source](std::string_view s) { return s == source; });
    });
  }
  for (auto& th : threads) th.join();
  // Every write was undone by its own writer, whatever the interleaving.
  EXPECT_TRUE(store.keys().empty());
}

}  // namespace
}  // namespace kel::state
