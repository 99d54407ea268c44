// State store: the change log and the marks that keep it, snapshots and
// restore, rolling back one writer's changes among others, and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "core/json/writer.h"
#include "state/state_store.h"

namespace kel::state {
namespace {

// Exercises a key-value store that logs writes with their old value, new value and source. A held
// mark names a log position and keeps the entries from there on; tests pass that position to
// changes_since, first_new_values_since or rollback_own_changes, so the mark has to outlive those
// calls. Rollback picks entries by a test on their source, puts earlier values back and logs that
// as further changes. text writes a missing key as "none", which keeps it apart from a stored
// null.
std::string text(const std::optional<json::Value>& v) {
  return v ? json::to_compact(*v) : "none";
}

TEST(StateStore, LogRecordsOldAndNewValues) {
  StateStore store;
  EXPECT_TRUE(store.keys().empty());
  // The mark has to be taken before the writes; without it they would be counted but not kept, and
  // changes_since would find nothing.
  const auto held = store.hold_mark();
  const std::uint64_t mark = held.position();
  EXPECT_TRUE(store.changes_since(mark).empty());
  store.set("k", 1, "a1");
  store.set("k", 2, "a2");
  auto changes = store.changes_since(mark);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].source, "a1");
  EXPECT_EQ(text(changes[0].old_value), "none");
  EXPECT_EQ(text(changes[1].old_value), "1");
  EXPECT_EQ(text(changes[1].new_value), "2");
  // A position past the end of the log gives an empty list, not an error.
  EXPECT_TRUE(store.changes_since(99).empty());
}

TEST(StateStore, FirstNewValuesSinceAMarkKeepTheFirstWriteOfEachKey) {
  StateStore store;
  store.set("before", 0, "x");
  const auto held = store.hold_mark();
  const std::uint64_t mark = held.position();
  store.set("a", 1, "x");
  store.set("b", 2, "x");
  store.set("a", 3, "x");
  store.rollback_own_changes(mark, [](std::string_view s) { return s == "x"; });
  // The undo entries come after the writes, so they never count as first.
  const ir::Map values = store.first_new_values_since(mark);
  // "a" was written as 1, then 3, then undone, and still reads 1 here. "before" is missing because
  // its write is older than the mark.
  EXPECT_EQ(json::to_compact(json::Value(values)), R"({"a":1,"b":2})");
  EXPECT_TRUE(store.first_new_values_since(store.change_count()).empty());
}

TEST(StateStore, TheLogKeepsOnlyWhatAHeldMarkCanAskFor) {
  StateStore store;
  for (int i = 0; i < 1000; ++i) store.set("k", i, "python");
  EXPECT_EQ(store.change_count(), 1000u);  // counted, not kept
  EXPECT_TRUE(store.changes_since(0).empty());

  // Kept in an optional so that reset can drop this hold in mid-test while the newer mark lives
  // on. The two marks stand at 1000 and 1001.
  std::optional<StateStore::Mark> older = store.hold_mark();
  store.set("k", "a", "x");
  const StateStore::Mark newer = store.hold_mark();
  store.set("k", "b", "y");
  EXPECT_EQ(older->position(), 1000u);
  EXPECT_EQ(store.changes_since(older->position()).size(), 2u);
  // The entry that wrote 999 is gone, but the next write still recorded it as its old value.
  EXPECT_EQ(text(store.changes_since(older->position()).at(0).old_value), "999");
  older.reset();  // the newer mark alone keeps its own entries
  // Position 0 lies before the first kept entry; the call then returns what is left, here only the
  // write by "y".
  ASSERT_EQ(store.changes_since(0).size(), 1u);
  EXPECT_EQ(store.changes_since(0)[0].source, "y");
  EXPECT_EQ(store.change_count(), 1002u);
  EXPECT_EQ(text(store.first_new_values_since(newer.position()).at("k")), "\"b\"");

  StateStore::Mark moved = store.hold_mark();
  StateStore::Mark taken = std::move(moved);  // the hold goes with the move
  store.set("k", "c", "z");
  EXPECT_EQ(store.changes_since(taken.position()).size(), 1u);
}

TEST(StateStore, RollbackAfterDroppedHistoryPutsBackTheValueBeforeTheMark) {
  StateStore store;
  store.set("k", "base", "setup");
  {
    // A run that rolled back before the mark below was taken.
    const auto early = store.hold_mark();
    // This write and its undo drop out of the log with the early mark, so the later rollback must
    // find "base" without them.
    store.set("k", "undone", "early");
    store.rollback_own_changes(early.position(), [](std::string_view s) { return s == "early"; });
  }
  store.set("gone", 1, "setup");
  const auto mark = store.hold_mark();
  store.set("k", "mine", "run");
  store.set("gone", 2, "run");
  store.set("fresh", 3, "run");
  store.set("other", 4, "them");
  auto restored =
      store.rollback_own_changes(mark.position(), [](std::string_view s) { return s == "run"; });
  // The keys come back sorted by name, not in the order k, gone, fresh in which they were written.
  EXPECT_EQ(restored, (std::vector<std::string>{"fresh", "gone", "k"}));
  EXPECT_EQ(text(store.get("k")), "\"base\"");
  EXPECT_EQ(text(store.get("gone")), "1");
  // A key that did not exist at the mark is removed by the rollback, not set to null.
  EXPECT_FALSE(store.exists("fresh"));
  EXPECT_EQ(text(store.get("other")), "4");
}

TEST(StateStore, OverlappingRunsRollBackAfterTheEarlierOneDroppedItsMark) {
  StateStore store;
  auto by = [](const char* who) { return [who](std::string_view s) { return s == who; }; };
  std::optional<StateStore::Mark> b_mark = store.hold_mark();
  store.set("k", "b", "B");
  const StateStore::Mark a_mark = store.hold_mark();
  store.set("k", "a", "A");
  // A wrote last, so undoing B changes no visible value. It does matter later: A's entry has "b"
  // as its old value, and "b" no longer stands.
  store.rollback_own_changes(b_mark->position(), by("B"));
  EXPECT_EQ(text(store.get("k")), "\"a\"");
  b_mark.reset();  // B's write is dropped from the log, undone
  // Going back to the old value in A's entry would revive the undone "b". With both writes undone
  // the key must be gone, as before B's mark.
  store.rollback_own_changes(a_mark.position(), by("A"));
  EXPECT_FALSE(store.exists("k"));
}

// Runs that overlap in every order, rolled back or kept, against the same
// runs on a store whose log keeps its whole history (a mark held from the
// start): dropping entries no mark holds never changes what a rollback puts
// back.
TEST(StateStore, DroppingUnheldEntriesNeverChangesARollback) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated from its
  // round and step.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Both stores get the same calls and differ only in the marks held on them, so a difference in
    // values can come only from dropped entries.
    StateStore trimmed, whole;
    const auto whole_history = whole.hold_mark();
    // A run holds one mark in each store, because a position belongs to the log it was taken from.
    struct Run {
      std::string source;
      std::optional<StateStore::Mark> trimmed_mark, whole_mark;
    };
    std::vector<Run> open;
    for (int step = 0; step < 40; ++step) {
      const unsigned pick = random() % 4;
      // With no run open a new one must start, since the other branches take a random index modulo
      // open.size(), which would be a modulo by zero.
      if (pick == 0 || open.empty()) {
        Run run{"r" + std::to_string(step), trimmed.hold_mark(), whole.hold_mark()};
        open.push_back(std::move(run));
      } else if (pick == 1) {
        const std::size_t at = random() % open.size();
        Run& run = open[at];
        // About half of the ending runs are undone and the rest keep their writes; either way the
        // erase below drops their marks.
        if (random() % 2 == 0) {
          auto own = [&run](std::string_view s) { return s == run.source; };
          trimmed.rollback_own_changes(run.trimmed_mark->position(), own);
          whole.rollback_own_changes(run.whole_mark->position(), own);
        }
        // run refers to an element of open, so neither it nor the own lambda may be used after
        // this erase.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        // Only three keys are used, so that overlapping runs often write the same one.
        const std::string key = std::string(1, static_cast<char>('a' + random() % 3));
        const std::string& source = open[random() % open.size()].source;
        // The step number serves as the value, so no two writes in a round store the same one and
        // a wrong restore shows up.
        trimmed.set(key, step, source);
        whole.set(key, step, source);
      }
      for (const char* key : {"a", "b", "c"})
        ASSERT_EQ(text(trimmed.get(key)), text(whole.get(key))) << round << " " << step;
    }
    // Dropping the last open runs releases their marks, after which the trimmed store must keep no
    // entries at all.
    open.clear();
    EXPECT_TRUE(trimmed.changes_since(0).empty());
  }
}

TEST(StateStore, NullValueExistsAndReadsAsNull) {
  StateStore store;
  store.set("n", nullptr, "python");
  // A null counts as a value: the key exists and reads as "null", where a missing key reads as
  // "none".
  EXPECT_TRUE(store.exists("n"));
  EXPECT_EQ(text(store.get("n")), "null");
  EXPECT_EQ(text(store.get("missing")), "none");
  EXPECT_FALSE(store.is_pending_write("n"));
  EXPECT_FALSE(store.is_pending_write("missing"));
}

TEST(StateStore, RestorePutsSnapshotBackAndCutsLog) {
  StateStore store;
  const auto from_start = store.hold_mark();
  store.set("a", 1, "x");
  StateSnapshot snap = store.snapshot();
  const std::uint64_t mark = store.change_count();
  store.set("a", 2, "y");
  store.set("b", 3, "y");
  // Restoring sets the values and cuts the log to the given length. It is not logged itself, so
  // the count goes back from 3 to 1.
  store.restore(snap, mark);
  EXPECT_EQ(text(store.get("a")), "1");
  EXPECT_FALSE(store.exists("b"));
  EXPECT_EQ(store.change_count(), mark);

  store.set("c", 4, "z");
  store.restore(store.snapshot(), 100);  // a length past the end keeps the log
  EXPECT_EQ(store.change_count(), 2u);
  // Cutting the log to nothing leaves the values alone: "c" survives because it is in the snapshot
  // just taken.
  store.restore(store.snapshot(), 0);
  EXPECT_EQ(store.change_count(), 0u);
  EXPECT_TRUE(store.exists("c"));
}

TEST(StateStore, RestoreToALengthBeforeTheKeptEntriesGoesOnFromThatLength) {
  StateStore store;
  store.set("a", 1, "x");
  store.set("a", 2, "x");  // neither is kept: no mark holds them
  const auto mark = store.hold_mark();
  store.set("a", 3, "y");
  // The mark stands at 2, so length 1 lies before every kept entry. The log must end up empty and
  // count on from 1, while "a" keeps the 3 from the snapshot.
  store.restore(store.snapshot(), 1);
  EXPECT_EQ(store.change_count(), 1u);
  EXPECT_TRUE(store.changes_since(0).empty());
  store.set("b", 4, "z");
  EXPECT_EQ(store.change_count(), 2u);
  EXPECT_EQ(text(store.get("a")), "3");
}

TEST(StateStore, RollbackUndoesOwnWritesAndKeepsOtherWriters) {
  StateStore store;
  store.set("mine", "before", "setup");
  store.set("shared", "before", "setup");
  store.set("overwritten", "before", "setup");
  const auto held = store.hold_mark();
  const std::uint64_t mark = held.position();
  // Matching by prefix lets one rollback cover all actions of a run, here run1:a, run1:b and
  // run1:c.
  auto own = [](std::string_view source) { return source.starts_with("run1:"); };

  store.set("mine", "run1", "run1:a");
  store.set("fresh", "run1", "run1:a");
  store.set("shared", "other", "run2:b");  // another writer first ...
  store.set("shared", "run1", "run1:b");   // ... then this run
  store.set("overwritten", "run1", "run1:c");
  store.set("overwritten", "other", "run2:c");  // another writer last
  store.set("theirs", "other", "run2:d");

  auto restored = store.rollback_own_changes(mark, own);
  // "overwritten" is not listed, because run2 wrote it last and its value must stay.
  EXPECT_EQ(restored, (std::vector<std::string>{"fresh", "mine", "shared"}));
  EXPECT_EQ(text(store.get("mine")), "\"before\"");
  EXPECT_FALSE(store.exists("fresh"));
  // The value goes back to run2's write, which came just before run1's, and not to the "before"
  // that stood at the mark.
  EXPECT_EQ(text(store.get("shared")), "\"other\"");
  EXPECT_EQ(text(store.get("overwritten")), "\"other\"");
  EXPECT_EQ(text(store.get("theirs")), "\"other\"");
  // Other writers' entries stay where they were; the undo is recorded after them.
  auto log = store.changes_since(mark);
  // Seven writes follow the mark, and the undo adds one entry for each of the three restored keys.
  // The setup writes lie before the mark.
  ASSERT_EQ(log.size(), 7u + 3u);
  EXPECT_EQ(log[2].source, "run2:b");
  EXPECT_TRUE(std::all_of(log.begin() + 7, log.end(),
                          [](const StateChange& c) { return c.source == kRollbackSource; }));
}

TEST(StateStore, RollbacksOfTwoWritersComposeInEitherOrder) {
  for (bool a_first : {true, false}) {
    StateStore store;
    const auto from_start = store.hold_mark();
    store.set("k", "base", "setup");
    store.set("k", "a", "A");
    store.set("k", "b", "B");
    auto by = [](const char* who) { return [who](std::string_view s) { return s == who; }; };
    // Position 1 lies just after the setup write, so "base" is the value to return to. from_start
    // holds the log from 0 and so keeps the entries both rollbacks need.
    store.rollback_own_changes(1, by(a_first ? "A" : "B"));
    EXPECT_EQ(text(store.get("k")), a_first ? "\"b\"" : "\"a\"");
    // The second rollback must skip the value already undone: with A undone first, B's entry still
    // has "a" as its old value, yet the result has to be "base".
    store.rollback_own_changes(1, by(a_first ? "B" : "A"));
    EXPECT_EQ(text(store.get("k")), "\"base\"") << a_first;
  }
}

TEST(StateStore, RollbackKeepsTheMarksOfOtherWritersValid) {
  StateStore store;
  auto by = [](const char* who) { return [who](std::string_view s) { return s == who; }; };
  const auto held_y = store.hold_mark();
  const std::uint64_t mark_y = held_y.position();
  store.set("y", 1, "Y");
  const auto held_x = store.hold_mark();  // taken after Y's write
  const std::uint64_t mark_x = held_x.position();
  // The undo is appended and Y's entry stays, giving Y at 0, the undo at 1 and X at 2. Were Y's
  // entry removed instead, X's write would land before mark_x, which is 1, and its rollback would
  // miss it.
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
    // t is copied because the loop changes it while threads run; store can be a reference since it
    // outlives the joins below.
    threads.emplace_back([&store, t] {
      const std::string source = std::string("t").append(std::to_string(t));
      // Held until the thread ends, this mark keeps the thread's writes in the log for its final
      // rollback.
      const auto mark = store.hold_mark();
      for (int i = 0; i < 500; ++i) {
        // Marks taken and dropped meanwhile let the log drop what no one holds.
        const auto passing = store.hold_mark();
        // Seven keys shared by four threads make the writers overwrite one another all the time.
        store.set(std::string("k").append(std::to_string(i % 7)), i, source);
        (void)store.get("k3");
        (void)store.snapshot();
        (void)store.changes_since(store.change_count() > 10 ? store.change_count() - 10 : 0);
      }
      store.rollback_own_changes(mark.position(),
                                 [&source](std::string_view s) { return s == source; });
    });
  }
  for (auto& th : threads) th.join();
  // Every write was undone by its own writer, whatever the interleaving.
  EXPECT_TRUE(store.keys().empty());
  // The marks ended with their threads, so nothing holds the log any longer.
  EXPECT_TRUE(store.changes_since(0).empty());
}

}  // namespace
}  // namespace kel::state
