// ResultCache: time-limited cache of tool outputs, and the key texts of the
// engine's result stores.
//
// A tool takes part only once it has a lifetime (`set_ttl`). Entries are
// keyed by the tool name and a 64-bit hash of the canonical parameter text,
// and each entry keeps that text: a lookup whose text differs from the stored
// one (a hash collision) is a miss, never another call's output. An entry is
// valid while its age is at most the lifetime it was stored with; a lookup
// that finds it expired removes it, and every store sweeps out all expired
// entries (through an index by expiry time, so a store costs only the
// entries it removes), so entries never looked up again cannot pile up. Hits
// return deep copies. Every lookup of a tool with a lifetime counts one hit
// or one miss (an expired entry and a collision are misses); lookups of other
// tools count nothing.
//
// Thread safety: all operations may run concurrently from any task. Two
// asynchronous mutexes (lifetimes, entries) are never held together, nor
// across any other wait; key texts are computed outside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async/async.h"
#include "core/json/value.h"
#include "engine/monotonic_clock.h"
#include "ir/actions.h"

namespace kel::engine {

struct CacheEntry {
  json::Value value;
  std::string parameter_text;  // the canonical text the output was stored for
  MonotonicTime inserted_at;
  std::uint64_t ttl_secs = 0;
};

// The parameters as one compact JSON object, members sorted by name at every
// level, numbers in their own representation (1 and 1.0 differ).
std::string canonical_parameter_text(const json::Value& parameters);
std::string canonical_parameter_text(const ir::Map& parameters);

// "<tool>:<hash>": the SipHash-1-3 (keys 0, 0) of the canonical text and a
// 0xFF byte, in lowercase hexadecimal without leading zeros.
std::string result_cache_key(std::string_view tool, const json::Value& parameters);
std::string result_cache_key_of_text(std::string_view tool, std::string_view parameter_text);

// "<type as JSON string>:<tool or empty>:<canonical parameters>".
std::string action_cache_key(const ir::Action& action);

// Strictly older than its lifetime at `now` (a clock reading before the
// insertion counts as no time elapsed).
bool cache_entry_is_expired(const CacheEntry& entry, MonotonicTime now);

class ResultCache {
 public:
  // How a tool name and canonical text become an entry key (tests pass a
  // coarser one to make collisions happen).
  using KeyFunction = std::string (*)(std::string_view tool, std::string_view parameter_text);

  explicit ResultCache(std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock(),
                       KeyFunction key_of = &result_cache_key_of_text);

  async::Task<void> set_ttl(std::string tool, std::uint64_t ttl_secs);
  async::Task<std::optional<json::Value>> get(std::string tool, json::Value parameters);
  async::Task<void> put(std::string tool, json::Value parameters, json::Value output);
  // Removes every entry stored for one of `tools`; entries of other tools stay.
  async::Task<void> remove_tools(std::span<const std::string_view> tools);

  // The number of entries held, expired ones included (for tests and figures).
  async::Task<std::size_t> entry_count();

  // Lookups answered from the cache, and lookups that were not; atomic.
  std::uint64_t hit_count() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t miss_count() const { return misses_.load(std::memory_order_relaxed); }

 private:
  using ExpiryIndex = std::multimap<MonotonicTime, std::string>;  // expiry time -> entry key
  struct Stored {
    CacheEntry entry;
    ExpiryIndex::iterator expiry;
    std::string tool;
  };

  async::Task<std::optional<std::uint64_t>> ttl_of(const std::string& tool);
  // The stored value under `key` for `text`, if valid. Callers hold entries_mutex_.
  std::optional<json::Value> find_valid(const std::string& key, const std::string& text);
  // Callers hold entries_mutex_.
  void remove(std::unordered_map<std::string, Stored>::iterator it);
  void sweep_expired(MonotonicTime now);

  std::shared_ptr<const MonotonicClock> clock_;
  KeyFunction key_of_;
  async::Mutex ttls_mutex_;
  std::unordered_map<std::string, std::uint64_t> ttls_;
  async::Mutex entries_mutex_;
  std::unordered_map<std::string, Stored> entries_;
  ExpiryIndex expiries_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace kel::engine
