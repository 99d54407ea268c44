// StateStore: the live state that actions read and write, with its change log.
//
// A map from text keys to JSON values, and a log with one StateChange per
// write (old value, new value, source, time) in the order the writes took
// effect. Values go in and out as deep copies.
//
// Rolling back: `restore` puts a whole snapshot back and cuts the log to a
// mark; that is right only when nobody else wrote since the snapshot. When the
// store is shared with other writers, `rollback_own_changes` undoes only the
// writes of the given sources since a mark: those log entries become void,
// and every key they touched takes the value of its latest write that is not
// void (or, when all are, the value it had before its first logged write).
// So writes made meanwhile by others survive, and rollbacks of several
// writers compose in any order. The log stays append-only, so the marks other
// callers hold stay valid (cutting it back could drop entries written after
// a mark someone else took); one entry with the source "rollback" per key
// whose value changed records the undo, and such entries never count as
// writes when values are worked out.
//
// Thread safety: every operation may be called concurrently. Two blocking
// mutexes, each held for one operation only: the log lock is taken only while
// the map lock is held or alone, never the other way round.
#pragma once

#include <cstdint>
#include <functional>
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
  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  std::optional<json::Value> get(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  bool is_pending_write(std::string_view) const override { return false; }

  // Writes the value and logs the change.
  void set(std::string key, json::Value value, std::string source);
  // Makes room for `writes` more writes of new keys, so that a caller about
  // to make many does not grow the map and the log step by step.
  void reserve(std::size_t writes);
  std::vector<std::string> keys() const;
  StateSnapshot snapshot() const;
  // Replaces the map by the snapshot, then keeps only the first `log_length`
  // log entries (a longer length leaves the log as it is).
  void restore(StateSnapshot snapshot, std::uint64_t log_length);
  // Undoes the writes made since `mark` by sources for which `is_own` is true;
  // see the header comment. Returns the keys whose value was put back.
  std::vector<std::string> rollback_own_changes(
      std::uint64_t mark, const std::function<bool(std::string_view)>& is_own);
  std::uint64_t change_count() const;
  std::vector<StateChange> changes_since(std::uint64_t mark) const;
  // Per key written since `mark`, the new value of its first entry since then
  // that carries one: what a run of something that started at `mark` wrote.
  ir::Map first_new_values_since(std::uint64_t mark) const;

 private:
  // Callers of these hold map_mutex_ (put_back) and log_mutex_.
  void put_back(const std::string& key, const std::optional<json::Value>& value);
  void append_log(StateChange change, bool is_void);
  // The value each key takes from its latest write that is not void.
  std::unordered_map<std::string, std::optional<json::Value>> surviving_values(
      std::unordered_set<std::string> keys) const;

  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, json::Value> map_;
  mutable std::mutex log_mutex_;
  std::vector<StateChange> log_;
  std::vector<bool> void_;  // per log entry: undone by a rollback, or an undo record
  // Each key's entries form a chain from its latest entry back through
  // `previous_` (per entry: the position of the key's entry before it, or
  // kNoEntry), so that a rollback reads only the history of the keys it touched.
  static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
  std::vector<std::size_t> previous_;
  std::unordered_map<std::string, std::size_t> latest_;
};

}  // namespace kel::state
