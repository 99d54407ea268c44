/*
 * Stores tool outputs for a limited time in a hash table, paired with an index ordered by expiry.
 * get and put first ask ttl_of whether the tool takes part, then build the canonical text and key,
 * and only then lock the entries. Each entry holds an iterator to its index element, so remove
 * must be the way any single entry leaves, keeping both containers in step.
 */
#include "engine/result_cache.h"

#include <algorithm>
#include <charconv>

#include "core/json/writer.h"
#include "core/siphash.h"

namespace kel::engine {
namespace {

// The last instant at which an entry is still valid, saturating far off.
MonotonicTime expiry_of(MonotonicTime inserted_at, std::uint64_t ttl_secs) {
  // The whole seconds left on the clock's scale. A lifetime reaching that far is pinned to the
  // maximum instead of overflowing the addition.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(MonotonicTime::max() - inserted_at);
  if (ttl_secs >= static_cast<std::uint64_t>(room.count())) return MonotonicTime::max();
  return inserted_at + std::chrono::seconds(ttl_secs);
}

}  // namespace

std::string canonical_parameter_text(const json::Value& parameters) {
  return json::to_compact(parameters);
}

std::string canonical_parameter_text(const ir::Map& parameters) {
  json::Value object = json::Value::object();
  for (const auto& [name, value] : parameters) object[name] = value;
  return json::to_compact(object);
}

std::string result_cache_key(std::string_view tool, const json::Value& parameters) {
  return result_cache_key_of_text(tool, canonical_parameter_text(parameters));
}

std::string result_cache_key_of_text(std::string_view tool, std::string_view parameter_text) {
  core::SipHasher13 hasher;
  hasher.write_str(parameter_text);
  // Sixteen digits hold any 64-bit value in base 16, so the conversion cannot run out of room. A
  // hash of 255 for tool "grep" gives "grep:ff".
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, hasher.finish(), 16).ptr;
  std::string key(tool);
  key += ':';
  key.append(digits, end);
  return key;
}

std::string action_cache_key(const ir::Action& action) {
  std::string key;
  json::append_quoted(key, ir::action_type_name(action.type));
  key += ':';
  if (action.tool) key += *action.tool;
  key += ':';
  key += canonical_parameter_text(action.parameters);
  return key;
}

// Compares whole seconds first, so a huge lifetime never has to become a duration. With a lifetime
// of 5, an age of exactly 5 s is valid and 5 s plus 1 ns is expired.
bool cache_entry_is_expired(const CacheEntry& entry, MonotonicTime now) {
  const auto elapsed = std::max(now - entry.inserted_at, MonotonicTime::duration::zero());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto seconds = static_cast<std::uint64_t>(whole.count());
  if (seconds != entry.ttl_secs) return seconds > entry.ttl_secs;
  return elapsed - whole > MonotonicTime::duration::zero();
}

ResultCache::ResultCache(std::shared_ptr<const MonotonicClock> clock, KeyFunction key_of)
    : clock_(std::move(clock)), key_of_(key_of) {}

async::Task<void> ResultCache::set_ttl(std::string tool, std::uint64_t ttl_secs) {
  auto guard = co_await ttls_mutex_.lock();
  ttls_.insert_or_assign(std::move(tool), ttl_secs);
}

async::Task<std::optional<std::uint64_t>> ResultCache::ttl_of(const std::string& tool) {
  auto guard = co_await ttls_mutex_.lock();
  auto it = ttls_.find(tool);
  if (it == ttls_.end()) co_return std::nullopt;
  co_return it->second;
}

async::Task<std::optional<json::Value>> ResultCache::get(std::string tool, json::Value parameters) {
  // The recorded lifetime only decides whether the tool takes part; expiry follows the lifetime
  // saved in the entry.
  if (!co_await ttl_of(tool)) co_return std::nullopt;
  const std::string text = canonical_parameter_text(parameters);
  const std::string key = key_of_(tool, text);
  auto guard = co_await entries_mutex_.lock();
  std::optional<json::Value> found = find_valid(key, text);
  (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  co_return found;
}

std::optional<json::Value> ResultCache::find_valid(const std::string& key,
                                                   const std::string& text) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const CacheEntry& entry = it->second.entry;
  // Checked before the text, so an expired entry goes even when the lookup collided with it.
  if (cache_entry_is_expired(entry, clock_->now())) {
    remove(it);
    return std::nullopt;
  }
  if (entry.parameter_text != text) return std::nullopt;  // same hash, other parameters
  return entry.value;
}

async::Task<void> ResultCache::put(std::string tool, json::Value parameters, json::Value output) {
  auto ttl = co_await ttl_of(tool);
  if (!ttl) co_return;
  std::string text = canonical_parameter_text(parameters);
  std::string key = key_of_(tool, text);
  auto guard = co_await entries_mutex_.lock();
  const MonotonicTime now = clock_->now();
  // The old entry must go first: emplace would not overwrite it, and its index element would stay
  // behind. This also means a colliding call displaces the other call's output.
  if (auto old = entries_.find(key); old != entries_.end()) remove(old);
  // Copies the key, which the next statement moves away.
  auto expiry = expiries_.emplace(expiry_of(now, *ttl), key);
  entries_.emplace(std::move(key), Stored{CacheEntry{std::move(output), std::move(text), now, *ttl},
                                          expiry, std::move(tool)});
  // Cannot drop the new entry, whose expiry is never before this same reading.
  sweep_expired(now);
}

// The span is read after waiting for the lock, so the names behind it must stay alive until the
// task ends.
async::Task<void> ResultCache::remove_tools(std::span<const std::string_view> tools) {
  auto guard = co_await entries_mutex_.lock();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the removal, which invalidates the current iterator.
    auto next = std::next(it);
    if (std::find(tools.begin(), tools.end(), it->second.tool) != tools.end()) remove(it);
    it = next;
  }
}

void ResultCache::remove(std::unordered_map<std::string, Stored>::iterator it) {
  // Erased first, because the iterator to it lives inside the entry erased next.
  expiries_.erase(it->second.expiry);
  entries_.erase(it);
}

void ResultCache::sweep_expired(MonotonicTime now) {
  // Stops at the first entry still valid, as the index is sorted. The lookup is dereferenced
  // unchecked and relies on each index element having its entry.
  while (!expiries_.empty() && expiries_.begin()->first < now)
    remove(entries_.find(expiries_.begin()->second));
}

async::Task<std::size_t> ResultCache::entry_count() {
  auto guard = co_await entries_mutex_.lock();
  co_return entries_.size();
}

}  // namespace kel::engine
