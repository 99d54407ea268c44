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
  std::lock_guard lock(map_mutex_);
  std::optional<json::Value> old_value;
  auto [it, inserted] = map_.try_emplace(key, value);
  if (!inserted) old_value = std::exchange(it->second, value);
  StateChange change{std::move(key), std::move(source), std::move(old_value), std::move(value),
                     core::now_utc()};
  std::lock_guard log_lock(log_mutex_);
  append_log(std::move(change), false);
}

namespace {

// Room for `more` elements, growing at least twofold so that repeated calls
// stay linear overall.
template <class Vector>
void reserve_more(Vector& vector, std::size_t more) {
  if (vector.capacity() - vector.size() >= more) return;
  vector.reserve(std::max(vector.size() + more, 2 * vector.capacity()));
}

}  // namespace

void StateStore::reserve(std::size_t writes) {
  std::lock_guard lock(map_mutex_);
  map_.reserve(map_.size() + writes);
  std::lock_guard log_lock(log_mutex_);
  reserve_more(log_, writes);
  reserve_more(void_, writes);
  reserve_more(previous_, writes);
  latest_.reserve(latest_.size() + writes);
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
    map_.swap(snapshot);
  }
  std::lock_guard log_lock(log_mutex_);
  if (log_length > log_.size()) return;
  for (auto it = latest_.begin(); it != latest_.end();) {
    std::size_t& at = it->second;
    while (at != kNoEntry && at >= log_length) at = previous_[at];
    it = at == kNoEntry ? latest_.erase(it) : std::next(it);
  }
  log_.resize(log_length);
  void_.resize(log_length);
  previous_.resize(log_length);
}

void StateStore::append_log(StateChange change, bool is_void) {
  const std::size_t at = log_.size();
  auto [latest, fresh] = latest_.try_emplace(change.key, at);
  previous_.push_back(fresh ? kNoEntry : std::exchange(latest->second, at));
  log_.push_back(std::move(change));
  void_.push_back(is_void);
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
  // a key whose entries are all void falls back to the value before the first.
  std::unordered_map<std::string, std::optional<json::Value>> values;
  for (const std::string& key : keys) {
    std::optional<json::Value> value;
    for (std::size_t at = latest_.at(key); at != kNoEntry; at = previous_[at]) {
      const StateChange& change = log_[at];
      value = void_[at] ? change.old_value : change.new_value;
      if (!void_[at]) break;
    }
    values.emplace(key, std::move(value));
  }
  return values;
}

std::vector<std::string> StateStore::rollback_own_changes(
    std::uint64_t mark, const std::function<bool(std::string_view)>& is_own) {
  std::lock_guard lock(map_mutex_);
  std::lock_guard log_lock(log_mutex_);
  const std::size_t start = std::min<std::uint64_t>(mark, log_.size());
  std::unordered_set<std::string> touched;
  for (std::size_t i = start; i < log_.size(); ++i) {
    if (!is_own(log_[i].source)) continue;
    void_[i] = true;
    touched.insert(log_[i].key);
  }
  auto surviving = surviving_values(std::move(touched));
  std::vector<std::pair<std::string, std::optional<json::Value>>> ordered(surviving.begin(),
                                                                          surviving.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> restored;
  std::vector<StateChange> undo;
  for (auto& [key, value] : ordered) {
    auto current = map_.find(key);
    std::optional<json::Value> before;
    if (current != map_.end()) before = current->second;
    if (before.has_value() == value.has_value() && (!before || json::strict_equal(*before, *value)))
      continue;
    put_back(key, value);
    restored.push_back(key);
    undo.push_back(
        {key, std::string(kRollbackSource), std::move(before), std::move(value), core::now_utc()});
  }
  for (StateChange& change : undo) append_log(std::move(change), true);
  return restored;
}

std::uint64_t StateStore::change_count() const {
  std::lock_guard lock(log_mutex_);
  return log_.size();
}

std::vector<StateChange> StateStore::changes_since(std::uint64_t mark) const {
  std::lock_guard lock(log_mutex_);
  const std::size_t start = std::min<std::uint64_t>(mark, log_.size());
  return {log_.begin() + static_cast<std::ptrdiff_t>(start), log_.end()};
}

ir::Map StateStore::first_new_values_since(std::uint64_t mark) const {
  std::lock_guard lock(log_mutex_);
  ir::Map values;
  for (std::size_t i = std::min<std::uint64_t>(mark, log_.size()); i < log_.size(); ++i) {
    const StateChange& change = log_[i];
    if (change.new_value) values.try_emplace(change.key, *change.new_value);
  }
  return values;
}

}  // namespace kel::state
