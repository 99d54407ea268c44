// StateStore: the live state that actions read and write, with its change log.
//
// A map from text keys to JSON values, and a log with one StateChange per
// write (old value, new value, source, time) in the order the writes took
// effect. Values go in and out as deep copies.
//
// Positions in the log count every write ever made (`change_count` is exact),
// but the log keeps entries only as far back as someone can still ask for
// them: a caller that will read or undo the changes since a moment holds a
// `Mark` taken then, and the log keeps every entry from the oldest held mark
// on. Entries before every held mark are dropped, all of them when no mark is
// held, so a store that runs for days holds its state, not its history. A
// position before the log's first kept entry reads as that first entry.
//
// Rolling back: `restore` puts a whole snapshot back and cuts the log to a
// mark; that is right only when nobody else wrote since the snapshot. When the
// store is shared with other writers, `rollback_own_changes` undoes only the
// writes of the given sources since a held mark: those log entries become
// void, and every key they touched takes the value of its latest write that is
// not void (or, when all are kept and void, the value its dropped entries left
// it at, or the value it had before its first write). So writes made meanwhile by
// others survive, and rollbacks of several writers compose in any order. The
// log stays append-only, so the marks other callers hold stay valid (cutting
// it back could drop entries written after a mark someone else took); one
// entry with the source "rollback" per key whose value changed records the
// undo, and such entries never count as writes when values are worked out.
//
// Thread safety: every operation may be called concurrently. Two blocking
// mutexes, each held for one operation only: the log lock is taken only while
// the map lock is held or alone, never the other way round. A Mark may be
// dropped on any thread; the store must outlive its marks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json/value.h"
#include "core/time.h"
#include "ir/actions.h"
#include "ir/state_view.h"

namespace kel::state {

struct StateChange {
  std::string key;
  std::string source;
  std::optional<json::Value> old_value;
  std::optional<json::Value> new_value;
  core::Timestamp timestamp;
};

// A copy of the whole state map at one moment.
using StateSnapshot = std::unordered_map<std::string, json::Value>;

// The source label of the entries that record an undo among other writers.
inline constexpr std::string_view kRollbackSource = "rollback";

class StateStore final : public ir::StateView {
 public:
  // A held position in the change log (see the header comment); moving hands
  // the hold on, dropping releases it.
  class Mark {
   public:
    Mark(Mark&& other) noexcept;
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();
    std::uint64_t position() const { return position_; }

   private:
    friend class StateStore;
    Mark(StateStore* store, std::uint64_t position) : store_(store), position_(position) {}
    StateStore* store_ = nullptr;
    std::uint64_t position_ = 0;
  };

  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  std::optional<json::Value> get(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  bool is_pending_write(std::string_view) const override { return false; }

  // Writes the value and logs the change.
  void set(std::string key, json::Value value, std::string source);
  // Makes room for `writes` more writes of new keys, so that a caller about
  // to make many does not grow the map step by step.
  void reserve(std::size_t writes);
  std::vector<std::string> keys() const;
  StateSnapshot snapshot() const;
  // Replaces the map by the snapshot, then cuts the log back to `log_length`
  // entries, so that `change_count` is `log_length` (a longer length leaves
  // the log as it is).
  void restore(StateSnapshot snapshot, std::uint64_t log_length);
  // The readers below take a position, normally that of a held Mark.
  // Undoes the writes made since `mark` by sources for which `is_own` is true;
  // see the header comment. Returns the keys whose value was put back.
  std::vector<std::string> rollback_own_changes(
      std::uint64_t mark, const std::function<bool(std::string_view)>& is_own);
  // Holds the current end of the log: the changes from here on stay readable
  // until the mark is dropped.
  Mark hold_mark();
  // The number of writes (and undo records) ever logged; positions count from 0.
  std::uint64_t change_count() const;
  // Copies of the kept entries from `mark` to the end, in log order.
  std::vector<StateChange> changes_since(std::uint64_t mark) const;
  // Per key written since `mark`, the new value of its first entry since then
  // that carries one: what a run of something that started at `mark` wrote.
  ir::Map first_new_values_since(std::uint64_t mark) const;

 private:
  // Callers of these hold map_mutex_ (put_back) and log_mutex_.
  void put_back(const std::string& key, const std::optional<json::Value>& value);
  void append_log(StateChange change, bool is_void);
  void release_mark(std::uint64_t position);
  // Drops the entries before every held mark.
  void drop_unheld_entries();
  // Where a read from `mark` starts in log_: positions before the first kept
  // entry start at it.
  std::size_t kept_index(std::uint64_t mark) const;
  // The position of the key's entry before the one at `at`, or kNoEntry when
  // there is none or it was dropped.
  std::uint64_t entry_before(std::uint64_t at) const;
  // The value each key takes from its latest write that is not void.
  std::unordered_map<std::string, std::optional<json::Value>> surviving_values(
      std::unordered_set<std::string> keys) const;

  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, json::Value> map_;
  mutable std::mutex log_mutex_;
  // The kept entries; log_[i] is at position first_kept_ + i.
  std::uint64_t first_kept_ = 0;
  std::deque<StateChange> log_;
  std::deque<bool> void_;  // per kept entry: undone by a rollback, or an undo record
  // Each key's entries form a chain from its latest entry back through
  // `previous_` (per kept entry: the position of the key's entry before it, or
  // kNoEntry), so that a rollback reads only the history of the keys it touched.
  static constexpr std::uint64_t kNoEntry = static_cast<std::uint64_t>(-1);
  std::deque<std::uint64_t> previous_;
  std::unordered_map<std::string, std::uint64_t> latest_;  // keys with a kept entry
  // Per key with both dropped and kept entries: the value its dropped entries
  // left (that of the latest one not void, else the value before the first).
  std::unordered_map<std::string, std::optional<json::Value>> before_kept_;
  std::map<std::uint64_t, std::size_t> held_;  // held mark positions, with their counts
};

}  // namespace kel::state
