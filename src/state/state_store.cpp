/*
 * Couples a key-value map with a change log, so that writes can be read back or undone from a held
 * position. A write updates the map and appends to the log under both locks; entries that no mark
 * holds are then dropped from the front, while first_kept_ keeps positions counting. Rollback
 * marks entries void, works out each touched key's value by walking its chain of entries, and logs
 * the undo. The chain links, void flags and entries sit in parallel deques that must grow and
 * shrink together.
 */
#include "state/state_store.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace kel::state {

std::optional<json::Value> StateStore::get(std::string_view key) const {
  std::lock_guard lock(map_mutex_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::exists(std::string_view key) const {
  std::lock_guard lock(map_mutex_);
  return map_.contains(std::string(key));
}

void StateStore::set(std::string key, json::Value value, std::string source) {
  // Held until the entry is logged, so that the log order matches the order in which the map
  // changed.
  std::lock_guard lock(map_mutex_);
  std::optional<json::Value> old_value;
  auto [it, inserted] = map_.try_emplace(key, value);
  // For a new key old_value stays empty, which an undo reads as "erase the key"; a stored JSON
  // null is a value and differs from that.
  if (!inserted) old_value = std::exchange(it->second, value);
  StateChange change{std::move(key), std::move(source), std::move(old_value), std::move(value),
                     core::now_utc()};
  std::lock_guard log_lock(log_mutex_);
  append_log(std::move(change), false);
  // With no mark held, the entry just added goes at once, and only its position stays counted.
  drop_unheld_entries();
}

void StateStore::reserve(std::size_t writes) {
  std::lock_guard lock(map_mutex_);
  map_.reserve(map_.size() + writes);
}

std::vector<std::string> StateStore::keys() const {
  std::lock_guard lock(map_mutex_);
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) out.push_back(entry.first);
  return out;
}

StateSnapshot StateStore::snapshot() const {
  std::lock_guard lock(map_mutex_);
  return map_;
}

void StateStore::restore(StateSnapshot snapshot, std::uint64_t log_length) {
  {
    std::lock_guard lock(map_mutex_);
    // The old contents end up in the parameter and are freed after the locks are released.
    map_.swap(snapshot);
  }
  std::lock_guard log_lock(log_mutex_);
  if (log_length > first_kept_ + log_.size()) return;
  // A length before the first kept entry leaves nothing kept, and the log
  // goes on from that length.
  const std::uint64_t cut = std::max(log_length, first_kept_);
  // Moves each key's chain head to before the cut, while previous_ still has the links: with
  // entries at 3, 5 and 8 and a cut at 6, the head goes from 8 to 5. A key left without entries
  // loses its fallback value too.
  for (auto it = latest_.begin(); it != latest_.end();) {
    std::uint64_t& at = it->second;
    while (at != kNoEntry && at >= cut) at = entry_before(at);
    if (at != kNoEntry) {
      ++it;
      continue;
    }
    before_kept_.erase(it->first);
    it = latest_.erase(it);
  }
  const std::size_t kept = static_cast<std::size_t>(cut - first_kept_);
  log_.resize(kept);
  void_.resize(kept);
  previous_.resize(kept);
  // The log is empty here, so its start can move back: with first_kept_ 10 and log_length 7, the
  // cut is 10, nothing is kept and counting resumes at 7.
  if (log_length < first_kept_) first_kept_ = log_length;
}

void StateStore::append_log(StateChange change, bool is_void) {
  const std::uint64_t at = first_kept_ + log_.size();
  auto [latest, fresh] = latest_.try_emplace(change.key, at);
  // The new entry links to the key's former latest one, and the exchange makes it the latest
  // itself.
  previous_.push_back(fresh ? kNoEntry : std::exchange(latest->second, at));
  log_.push_back(std::move(change));
  void_.push_back(is_void);
}

std::size_t StateStore::kept_index(std::uint64_t mark) const {
  if (mark <= first_kept_) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(mark - first_kept_, log_.size()));
}

std::uint64_t StateStore::entry_before(std::uint64_t at) const {
  const std::uint64_t before = previous_[static_cast<std::size_t>(at - first_kept_)];
  // Dropping entries does not rewrite the links that point to them, so a link below first_kept_ is
  // treated as the chain's end.
  return before != kNoEntry && before >= first_kept_ ? before : kNoEntry;
}

void StateStore::drop_unheld_entries() {
  const std::uint64_t end = first_kept_ + log_.size();
  // held_ is sorted, so its first key is the oldest mark. The bound by end matters after restore
  // has cut the log below a held mark.
  const std::uint64_t keep_from = held_.empty() ? end : std::min(held_.begin()->first, end);
  for (; first_kept_ < keep_from; ++first_kept_) {
    StateChange& dropped = log_.front();
    auto latest = latest_.find(dropped.key);
    // Entries go oldest first, so if this one is the key's latest, the key has no kept entry left.
    if (latest != latest_.end() && latest->second == first_kept_) {
      latest_.erase(latest);
      before_kept_.erase(dropped.key);
    } else {
      // No rollback can void a dropped entry any more: fold it into the
      // value the key's kept entries fall back to.
      auto [before, fresh] = before_kept_.try_emplace(dropped.key, dropped.old_value);
      // The old value seeds the fallback at the key's first dropped entry only; after that, only
      // entries that are not void change it.
      if (!void_.front()) before->second = std::move(dropped.new_value);
    }
    log_.pop_front();
    void_.pop_front();
    previous_.pop_front();
  }
}

StateStore::Mark StateStore::hold_mark() {
  std::lock_guard lock(log_mutex_);
  const std::uint64_t position = first_kept_ + log_.size();
  // Marks at the same position share a count, so releasing one does not drop what the other still
  // holds.
  ++held_[position];
  return Mark(this, position);
}

void StateStore::release_mark(std::uint64_t position) {
  std::lock_guard lock(log_mutex_);
  auto held = held_.find(position);
  if (held == held_.end()) return;
  if (--held->second == 0) held_.erase(held);
  drop_unheld_entries();
}

StateStore::Mark::Mark(Mark&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), position_(other.position_) {}

StateStore::Mark& StateStore::Mark::operator=(Mark&& other) noexcept {
  // Without this test a self-move would release the hold.
  if (this == &other) return *this;
  if (store_ != nullptr) store_->release_mark(position_);
  store_ = std::exchange(other.store_, nullptr);
  position_ = other.position_;
  return *this;
}

StateStore::Mark::~Mark() {
  if (store_ != nullptr) store_->release_mark(position_);
}

void StateStore::put_back(const std::string& key, const std::optional<json::Value>& value) {
  if (value) {
    map_.insert_or_assign(key, *value);
  } else {
    map_.erase(key);
  }
}

std::unordered_map<std::string, std::optional<json::Value>> StateStore::surviving_values(
    std::unordered_set<std::string> keys) const {
  // Walking a key's entries back, the first that is not void holds its value;
  // a key whose kept entries are all void falls back to what its dropped
  // entries left, or else to the value before its first entry.
  std::unordered_map<std::string, std::optional<json::Value>> values;
  for (const std::string& key : keys) {
    std::optional<json::Value> value;
    // Each key needs a kept entry, or `at` throws. If A writes 1, B writes 2 and A writes 3,
    // undoing A passes over the 3 and stops at B's 2.
    for (std::uint64_t at = latest_.at(key); at != kNoEntry; at = entry_before(at)) {
      const std::size_t i = static_cast<std::size_t>(at - first_kept_);
      value = void_[i] ? log_[i].old_value : log_[i].new_value;
      if (!void_[i]) break;
      if (entry_before(at) != kNoEntry) continue;
      // The fallback outranks the entry's old value, which may come from an undone write. Say A
      // changes 1 to 2, B changes 2 to 3, and A is rolled back and its entry dropped: undoing B
      // must give 1, not 2.
      if (auto before = before_kept_.find(key); before != before_kept_.end())
        value = before->second;
    }
    values.emplace(key, std::move(value));
  }
  return values;
}

std::vector<std::string> StateStore::rollback_own_changes(
    std::uint64_t mark, const std::function<bool(std::string_view)>& is_own) {
  std::lock_guard lock(map_mutex_);
  std::lock_guard log_lock(log_mutex_);
  std::unordered_set<std::string> touched;
  for (std::size_t i = kept_index(mark); i < log_.size(); ++i) {
    if (!is_own(log_[i].source)) continue;
    void_[i] = true;
    touched.insert(log_[i].key);
  }
  // Runs once all own entries are void; otherwise a key could settle on a write about to be
  // undone.
  auto surviving = surviving_values(std::move(touched));
  std::vector<std::pair<std::string, std::optional<json::Value>>> ordered(surviving.begin(),
                                                                          surviving.end());
  // Hash map order is unspecified; sorting by key fixes the order of the undo records and the
  // returned keys.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> restored;
  std::vector<StateChange> undo;
  for (auto& [key, value] : ordered) {
    auto current = map_.find(key);
    std::optional<json::Value> before;
    if (current != map_.end()) before = current->second;
    // When a later write by someone else still stands, the value is unchanged, and neither map nor
    // log is touched.
    if (before.has_value() == value.has_value() && (!before || json::strict_equal(*before, *value)))
      continue;
    put_back(key, value);
    restored.push_back(key);
    undo.push_back(
        {key, std::string(kRollbackSource), std::move(before), std::move(value), core::now_utc()});
  }
  for (StateChange& change : undo) append_log(std::move(change), true);
  drop_unheld_entries();
  return restored;
}

std::uint64_t StateStore::change_count() const {
  std::lock_guard lock(log_mutex_);
  return first_kept_ + log_.size();
}

std::vector<StateChange> StateStore::changes_since(std::uint64_t mark) const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin() + static_cast<std::ptrdiff_t>(kept_index(mark)), log_.end()};
}

ir::Map StateStore::first_new_values_since(std::uint64_t mark) const {
  std::lock_guard lock(log_mutex_);
  ir::Map values;
  for (std::size_t i = kept_index(mark); i < log_.size(); ++i) {
    const StateChange& change = log_[i];
    // try_emplace keeps the first value found; records of a removed key carry none and are
    // skipped.
    if (change.new_value) values.try_emplace(change.key, *change.new_value);
  }
  return values;
}

}  // namespace kel::state
