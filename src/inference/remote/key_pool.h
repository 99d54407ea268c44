// API keys per remote endpoint: which keys an endpoint has (from the environment variables a
// model names, comma lists split into labelled pieces), their request statistics, and the
// choice of the key for each request.
//
// Keys never leave a pool except inside a `LeasedKey`; statistics and messages name a key only
// by its label ("VAR" or "VAR[i]"). A key rate-limited within the last 60 seconds (wall clock,
// `core::now_utc`, so tests install a clock) is avoided while another one is eligible; fresh
// keys are taken in turn, others by the lowest load score. Counters saturate.
//
// `KeyPool` is a plain value, not synchronised; `KeyPools` guards every pool with one mutex,
// held only for in-memory work and environment reads and never across a suspension. A task
// lock would cost concurrent requests a hand-off per use (the next holder has to be woken
// before anyone else may take it, three times a request); this one is held for microseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "formats/inference_stats.h"
#include "formats/model_schema.h"
#include "inference/inference_error.h"

namespace kel::inference::remote {

inline constexpr std::int64_t kRateLimitCooldownSeconds = 60;

// Views of the leased entry of its pool, which keeps its place for as long as the pool lives.
struct LeasedKey {
  std::string_view key;
  std::string_view env_var;  // the label; empty for endpoints that take no key
  std::uint64_t index = 0;
};

struct KeyPool {
  struct Entry {
    std::string label;
    std::string key;
  };
  struct Record {
    formats::KeyStats stats;
    std::uint64_t in_flight = 0;  // leases not yet ended by a success or failure record
  };

  std::deque<Entry> keys;  // entries never move, so that leased keys may view them
  std::map<std::string, Record, std::less<>> stats;
  std::uint64_t cursor = 0;
};

// The keys of the named variables: a value without a comma as it stands, else its trimmed,
// non-empty pieces labelled "VAR[i]". Unset or non-UTF-8 variables give nothing. Labels in
// `known` are skipped (a name given twice in one call is added twice).
std::vector<KeyPool::Entry> keys_from_env(const std::vector<std::string>& names,
                                          const KeyPool& known);
KeyPool key_pool_from_env(const std::vector<std::string>& names);

// Appends entries, with a fresh record for each new label (existing records keep their counts).
void key_pool_add(KeyPool& pool, std::vector<KeyPool::Entry> entries);

// The key for one request, leased (its `total_requests` and `in_flight` raised); none only for
// an empty pool. Emits the warning "all keys rate-limited, using oldest-cooldown key" when every
// key is cooling down and the oldest mark is used.
std::optional<LeasedKey> key_pool_select(KeyPool& pool);
LeasedKey key_pool_lease(KeyPool& pool, std::uint64_t index);
void key_pool_record_success(KeyPool& pool, std::string_view label, std::uint64_t latency_ms,
                             std::uint64_t input_tokens, std::uint64_t output_tokens);
void key_pool_record_failure(KeyPool& pool, std::string_view label, bool rate_limited);
// Ends a lease without counting an outcome: only `in_flight` goes down.
void key_pool_release(KeyPool& pool, std::string_view label);

// A `remote_api` model's candidate variables: `api_key_env`, then `api_key_envs` in order.
std::vector<std::string> api_key_env_names(const formats::ModelSchema& schema);

// Null when the key may travel in a header or query; else the refusal "API key in {label}
// contains a control character" (CR, LF, NUL or any other control character but tab). The text
// never holds the key.
std::optional<InferenceError> refuse_unsafe_key(const LeasedKey& key);

class KeyLease;

// Every endpoint's pool, keyed by the endpoint text exactly as the model source stores it. Every
// function is a plain call that waits for nothing but the pools' mutex.
class KeyPools {
 public:
  // Creates the endpoint's pool if missing and adds the keys of `names` not yet present; emits
  // the debug event "registered endpoint keys" with `endpoint` and `key_count`.
  void register_endpoint_keys(std::string_view endpoint, const std::vector<std::string>& names);
  std::optional<LeasedKey> select_endpoint_key(std::string_view endpoint);
  void record_success(std::string_view endpoint, std::string_view label, std::uint64_t latency_ms,
                      std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_failure(std::string_view endpoint, std::string_view label, bool rate_limited);
  void release(std::string_view endpoint, std::string_view label);

  // The key for one request to a model: none needed (empty key) for Ollama and vLLM-MLX
  // sources; registration then selection for `remote_api`, with one more read of `api_key_env`
  // before failing "no API keys available for endpoint {} (checked env vars: [...])".
  Result<LeasedKey, InferenceError> pick_api_key(const formats::ModelSchema& schema,
                                                 std::string_view endpoint);

  // Copies of every record, per endpoint, for the statistics file.
  formats::KeyPoolStats snapshot();
  // The leases of an endpoint's keys not yet ended (0 without a pool).
  std::uint64_t open_leases(std::string_view endpoint);

 private:
  friend class KeyLease;
  friend Result<KeyLease, InferenceError> lease_api_key(const std::shared_ptr<KeyPools>& pools,
                                                        const formats::ModelSchema& schema,
                                                        std::string_view endpoint);

  // Under the mutex: the endpoint's pool, created empty when missing.
  KeyPool& pool_for(std::string_view endpoint);
  // Under the mutex: `key_pool_select` on the endpoint's pool, which `chosen_pool` then names;
  // none without a pool.
  std::optional<LeasedKey> select_in(std::string_view endpoint, KeyPool*& chosen_pool);
  // `pick_api_key`, naming the pool the key was leased from (none for key-less sources).
  Result<LeasedKey, InferenceError> pick(const formats::ModelSchema& schema,
                                         std::string_view endpoint, KeyPool*& chosen_pool);

  std::mutex mutex_;
  // Pools are never removed, so a pool's address stays valid while the object lives.
  std::map<std::string, KeyPool, std::less<>> pools_;
};

// A leased key that gives its in-flight mark back on every exit. An answered request records its
// outcome, which ends the lease; any other end (an error before the answer, a deadline, a stream
// that finished, abandonment, destruction) only ends it.
class KeyLease {
 public:
  KeyLease() = default;  // nothing leased: endpoints that take no key
  // `key` as leased from `pool`, one of `pools`' pools (none for a key-less source).
  KeyLease(std::shared_ptr<KeyPools> pools, KeyPool* pool, LeasedKey key);
  KeyLease(KeyLease&& other) noexcept;
  KeyLease& operator=(KeyLease&& other) noexcept;
  ~KeyLease();

  const LeasedKey& key() const { return key_; }

  void record_success(std::uint64_t latency_ms, std::uint64_t input_tokens,
                      std::uint64_t output_tokens);
  void record_failure(bool rate_limited);
  void release();

 private:
  std::shared_ptr<KeyPools> pools_;
  KeyPool* pool_ = nullptr;
  LeasedKey key_;
  bool held_ = false;
};

// `KeyPools::pick_api_key` as a lease on the key, which records on the key's pool without
// looking it up again.
Result<KeyLease, InferenceError> lease_api_key(const std::shared_ptr<KeyPools>& pools,
                                               const formats::ModelSchema& schema,
                                               std::string_view endpoint);

}  // namespace kel::inference::remote
