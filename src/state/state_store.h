// StateStore: the live state that actions read and write, with its change log.
//
// A map from text keys to JSON values, and a log with one StateChange per
// write (old value, new value, source, time) in the order the writes took
// effect. Values go in and out as deep copies.
//
// Rolling back: `restore` puts a whole snapshot back and cuts the log to a
// mark; that is right only when nobody else wrote since the snapshot. When the
// store is shared with other writers, `rollback_own_changes` undoes only the
// writes of the given sources made since a mark: a key whose latest write
// since the mark is foreign keeps that value, and a key the caller wrote last
// goes back to the value it held before the caller's trailing writes (which
// may itself be a foreign write). The log is cut back to the mark when it
// holds only the caller's entries after it; otherwise it stays append-only
// and one "rollback" entry per restored key records the undo, so positions
// that other callers hold as marks stay valid.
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
#include <vector>

#include "core/json/value.h"
#include "ir/state_view.h"
#include "core/time.h"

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

  // Writes the value and logs the change; returns the change recorded.
  StateChange set(std::string key, json::Value value, std::string source);
  std::vector<std::string> keys() const;
  StateSnapshot snapshot() const;
  // Replaces the map by the snapshot, then keeps only the first `log_length`
  // log entries (a longer length leaves the log as it is).
  void restore(StateSnapshot snapshot, std::uint64_t log_length);
  // Undoes the writes made since `mark` by sources for which `is_own` is true;
  // see the header comment. Returns the keys whose value was put back.
  std::vector<std::string> rollback_own_changes(std::uint64_t mark,
                                                const std::function<bool(std::string_view)>& is_own);
  std::uint64_t change_count() const;
  std::vector<StateChange> changes_since(std::uint64_t mark) const;

 private:
  // Caller holds map_mutex_ and log_mutex_.
  void put_back(const std::string& key, const std::optional<json::Value>& value);

  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, json::Value> map_;
  mutable std::mutex log_mutex_;
  std::vector<StateChange> log_;
};

}  // namespace kel::state
