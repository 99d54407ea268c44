/*
 * Gathers API keys from environment variables into one pool per endpoint and hands them out so
 * that load is spread and rate-limited keys rest. Registering turns variables into entries with a
 * record of their use; selecting passes over cooling keys, prefers the least loaded one and counts
 * an open request in its record. That request must later be closed by a success, a failure or a
 * release, or the key goes on looking busy. The `key_pool_*` functions take no lock: `KeyPools`
 * calls them under its mutex, and `KeyLease` does the same to close its request once, at the
 * latest on destruction.
 */
#include "inference/remote/key_pool.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "core/saturating.h"
#include "core/time.h"
#include "core/trace.h"
#include "core/unicode.h"
#include "core/user_environment.h"

namespace kel::inference::remote {

namespace {

constexpr std::string_view kTraceTarget = "kel_inference::key_pool";

// Stops at zero, so a report without a matching lease cannot wrap the unsigned count round to a
// huge load.
void end_lease(KeyPool::Record& record) {
  if (record.in_flight > 0) --record.in_flight;
}

KeyPool::Record* record_of(KeyPool& pool, std::string_view label) {
  auto it = pool.stats.find(label);
  return it == pool.stats.end() ? nullptr : &it->second;
}

// Whether a key marked rate-limited at `marked` (Unix seconds) is still cooling down; a clock
// before the epoch counts as cooling.
bool cooling_down(std::uint64_t marked) {
  // Zero means the key was not marked yet, so it must be ruled out before any arithmetic on the
  // time.
  if (marked == 0) return false;
  const std::int64_t now = core::now_utc().seconds;
  if (now < 0) return true;
  // A mark later than the clock, as after the clock was set back, counts as zero seconds ago
  // instead of wrapping to a huge age that would end the cooldown early.
  const auto since =
      static_cast<std::uint64_t>(now) > marked ? static_cast<std::uint64_t>(now) - marked : 0;
  return since < static_cast<std::uint64_t>(kRateLimitCooldownSeconds);
}

// The tokens a key has carried plus, per open request, its average per answered request.
double load_score(const KeyPool::Record& record) {
  const formats::KeyStats& s = record.stats;
  const double completed = static_cast<double>(s.successes) + static_cast<double>(s.failures) +
                           static_cast<double>(s.rate_limits);
  const double in_flight = static_cast<double>(record.in_flight);
  // Without a finished request there is no average and the division below would be by zero, so
  // each open request counts as 1000 tokens: two open ones score 2000.
  if (completed == 0) return in_flight * 1000.0;
  const double tokens =
      static_cast<double>(s.total_input_tokens) + static_cast<double>(s.total_output_tokens);
  // With 900 tokens over 3 finished requests and 2 open ones the score is 900 + 2 * 300 = 1500.
  // Failures and rate limits count as finished, so they lower the average.
  return tokens + in_flight * (tokens / completed);
}

// The position of the key marked longest ago, the first one on a tie: marks 100, 40 and 70 give
// position 1. The result is 0 when no key has a record, so the caller must make sure that the pool
// holds a key.
std::uint64_t oldest_cooldown_position(const KeyPool& pool) {
  std::uint64_t chosen = 0;
  std::optional<std::uint64_t> oldest;
  for (std::uint64_t i = 0; i < pool.keys.size(); ++i) {
    auto it = pool.stats.find(pool.keys[i].label);
    if (it == pool.stats.end()) continue;
    const std::uint64_t marked = it->second.stats.last_rate_limit_at;
    if (!oldest || marked < *oldest) {
      oldest = marked;
      chosen = i;
    }
  }
  return chosen;
}

// Leases the key at `index`, whose record (none: it has none) is `record`.
LeasedKey lease_entry(const KeyPool& pool, std::uint64_t index, KeyPool::Record* record) {
  // `at` throws for an index outside the pool, before any count has changed.
  const KeyPool::Entry& entry = pool.keys.at(index);
  if (record != nullptr) {
    // The total is what later takes the key out of the unused group in `key_pool_select`; the open
    // count is what `end_lease` takes back.
    core::increment_saturating(record->stats.total_requests);
    core::increment_saturating(record->in_flight);
  }
  return {entry.key, entry.label, index};
}

bool has_label(const KeyPool& pool, std::string_view label) {
  return std::any_of(pool.keys.begin(), pool.keys.end(),
                     [&](const KeyPool::Entry& entry) { return entry.label == label; });
}

// Labels carry the piece's place in the list, blanks included: for a variable K holding "a, ,b"
// the entries are K[0] = a and K[2] = b. A label already in `known` is passed over, so registering
// again adds no second copy and keeps the key first read.
void split_into(std::vector<KeyPool::Entry>& out, const std::string& name, std::string_view value,
                const KeyPool& known) {
  std::size_t piece = 0;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view trimmed = core::trim_white_space(value.substr(0, comma));
    std::string label = name + "[" + std::to_string(piece) + "]";
    if (!trimmed.empty() && !has_label(known, label)) {
      out.push_back({std::move(label), std::string(trimmed)});
    }
    // The last piece has no comma after it; leaving here also keeps `comma + 1` from being
    // computed on `npos`.
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
    ++piece;
  }
}

// Calls `visit` with each of a source's candidate variables, in the order of `api_key_env_names`.
// Appends to `out` the keys of the variable `name` whose labels `known` does not hold.
void collect_env_keys(std::vector<KeyPool::Entry>& out, const std::string& name,
                      const KeyPool& known) {
  if (has_label(known, name)) return;
  const std::optional<std::string> value = core::env_value(name);
  if (!value) return;
  // A value without a comma keeps the variable's plain name as its label and is not trimmed; one
  // with commas gets numbered labels.
  if (value->find(',') == std::string::npos) {
    out.push_back({name, *value});
  } else {
    split_into(out, name, *value, known);
  }
}

// The main variable is a candidate even when its name is empty (no variable
// has that name, but the no-keys text lists it).
template <class Visit>
void for_each_key_env(const formats::RemoteApiSource& api, Visit visit) {
  visit(api.api_key_env);
  for (const std::string& name : api.api_key_envs) visit(name);
}

// Lists the names of the variables looked at, not their values, so no key text gets into the
// message.
InferenceError no_keys_error(std::string_view endpoint, const formats::RemoteApiSource& api) {
  std::string list = "[";
  for_each_key_env(api, [&](const std::string& name) {
    if (list.size() > 1) list += ", ";
    list += "\"" + name + "\"";
  });
  list += "]";
  return InferenceError::inference("no API keys available for endpoint " + std::string(endpoint) +
                                   " (checked env vars: " + list + ")");
}

void trace_registered(std::string_view endpoint, std::size_t key_count) {
  core::trace_event(core::TraceLevel::debug, kTraceTarget, "registered endpoint keys",
                    {{"endpoint", endpoint}, {"key_count", key_count}});
}

InferenceError not_remote_error(const formats::ModelSchema& schema) {
  return InferenceError::inference("model " + schema.id + " is not remote");
}

}  // namespace

// Only reads: `known` serves to filter out labels already held, and the entries join a pool only
// through `key_pool_add`.
std::vector<KeyPool::Entry> keys_from_env(const std::vector<std::string>& names,
                                          const KeyPool& known) {
  std::vector<KeyPool::Entry> out;
  for (const std::string& name : names) collect_env_keys(out, name, known);
  return out;
}

KeyPool key_pool_from_env(const std::vector<std::string>& names) {
  KeyPool pool;
  key_pool_add(pool, keys_from_env(names, pool));
  return pool;
}

void key_pool_add(KeyPool& pool, std::vector<KeyPool::Entry> entries) {
  for (auto& entry : entries) {
    // An existing record is kept, so the counts and the cooldown under a label survive a later
    // registration, and entries with the same label share one record.
    if (!pool.stats.contains(entry.label)) {
      KeyPool::Record record;
      record.stats.env_var = entry.label;
      pool.stats.emplace(entry.label, std::move(record));
    }
    pool.keys.push_back(std::move(entry));
  }
}

// Picks in three steps: in turn while all available keys are unused, else by lowest score, else
// the key that has cooled longest. Only an empty pool gives no key.
std::optional<LeasedKey> key_pool_select(KeyPool& pool) {
  if (pool.keys.empty()) return std::nullopt;
  struct Candidate {
    std::uint64_t position;
    double score;
    KeyPool::Record* record;
  };
  // The record pointers stay valid because nothing is added to `pool.stats` during the selection.
  boost::container::small_vector<Candidate, 8> candidates;
  bool round_robin = true;
  for (std::uint64_t i = 0; i < pool.keys.size(); ++i) {
    KeyPool::Record* record = record_of(pool, pool.keys[i].label);
    if (record == nullptr) {
      candidates.push_back({i, 0.0, nullptr});
      continue;
    }
    if (cooling_down(record->stats.last_rate_limit_at)) continue;
    if (record->stats.total_requests == 0) {
      candidates.push_back({i, 0.0, record});
      continue;
    }
    // One available key that has been used before is enough to switch from taking turns to
    // comparing scores.
    round_robin = false;
    candidates.push_back({i, load_score(*record), record});
  }
  if (!candidates.empty() && round_robin) {
    // The cursor counts through the available candidates, not through `pool.keys`; the remainder
    // keeps it in range when cooling keys have shrunk the list.
    const std::uint64_t j = pool.cursor % candidates.size();
    pool.cursor = j + 1;
    return lease_entry(pool, candidates[j].position, candidates[j].record);
  }
  if (!candidates.empty()) {
    // On equal scores the first candidate wins. With three fresh keys and requests left open, the
    // first call takes key 0 by turn; key 0 then scores 1000 against 0 and 0, so key 1 follows,
    // then key 2.
    const Candidate& least =
        *std::min_element(candidates.begin(), candidates.end(),
                          [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    return lease_entry(pool, least.position, least.record);
  }
  // Reached only when every key is cooling, since a key without a record is a candidate. The
  // request is given a key all the same instead of being refused.
  const std::uint64_t oldest = oldest_cooldown_position(pool);
  core::trace_event(core::TraceLevel::warn, kTraceTarget,
                    "all keys rate-limited, using oldest-cooldown key",
                    {{"env_var", pool.keys[oldest].label}});
  return key_pool_lease(pool, oldest);
}

LeasedKey key_pool_lease(KeyPool& pool, std::uint64_t index) {
  return lease_entry(pool, index, record_of(pool, pool.keys.at(index).label));
}

// The cooldown mark is left alone, so a key that was rate-limited during this request goes on
// resting after the success.
void key_pool_record_success(KeyPool& pool, std::string_view label, std::uint64_t latency_ms,
                             std::uint64_t input_tokens, std::uint64_t output_tokens) {
  KeyPool::Record* record = record_of(pool, label);
  if (record == nullptr) return;
  formats::KeyStats& s = record->stats;
  core::increment_saturating(s.successes);
  end_lease(*record);
  core::add_saturating(s.total_latency_ms, latency_ms);
  core::add_saturating(s.total_input_tokens, input_tokens);
  core::add_saturating(s.total_output_tokens, output_tokens);
  s.last_success_at = core::now_unix_seconds();
}

// Only a rate limit starts a cooldown; after another failure the key can be selected again at
// once. An unknown label changes nothing.
void key_pool_record_failure(KeyPool& pool, std::string_view label, bool rate_limited) {
  KeyPool::Record* record = record_of(pool, label);
  if (record == nullptr) return;
  end_lease(*record);
  if (rate_limited) {
    core::increment_saturating(record->stats.rate_limits);
    record->stats.last_rate_limit_at = core::now_unix_seconds();
  } else {
    core::increment_saturating(record->stats.failures);
  }
}

// Closes the request without an outcome: it stays in `total_requests` but enters neither the
// average nor the cooldown.
void key_pool_release(KeyPool& pool, std::string_view label) {
  if (KeyPool::Record* record = record_of(pool, label)) end_lease(*record);
}

std::vector<std::string> api_key_env_names(const formats::ModelSchema& schema) {
  const auto* api = std::get_if<formats::RemoteApiSource>(&schema.source);
  if (api == nullptr) return {};
  std::vector<std::string> names;
  for_each_key_env(*api, [&](const std::string& name) { names.push_back(name); });
  return names;
}

std::optional<InferenceError> refuse_unsafe_key(const LeasedKey& key) {
  const bool unsafe = std::any_of(key.key.begin(), key.key.end(), [](char c) {
    // Where `char` is signed, bytes from 0x80 up would be negative and pass for control
    // characters; the cast keeps UTF-8 text from being refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (!unsafe) return std::nullopt;
  return InferenceError::inference("API key in " + std::string(key.env_var) +
                                   " contains a control character");
}

// Creates the pool when the endpoint is new, unlike `select_in`, which leaves an unknown endpoint
// unknown. Both expect the caller to hold the mutex.
KeyPool& KeyPools::pool_for(std::string_view endpoint) {
  auto it = pools_.find(endpoint);
  if (it == pools_.end()) it = pools_.emplace(std::string(endpoint), KeyPool{}).first;
  return it->second;
}

std::optional<LeasedKey> KeyPools::select_in(std::string_view endpoint, KeyPool*& chosen_pool) {
  auto it = pools_.find(endpoint);
  if (it == pools_.end()) return std::nullopt;
  chosen_pool = &it->second;
  return key_pool_select(it->second);
}

void KeyPools::register_endpoint_keys(std::string_view endpoint,
                                      const std::vector<std::string>& names) {
  std::size_t key_count;
  {
    std::lock_guard guard(mutex_);
    KeyPool& pool = pool_for(endpoint);
    key_pool_add(pool, keys_from_env(names, pool));
    key_count = pool.keys.size();
  }
  trace_registered(endpoint, key_count);
}

// The request opened here has no `KeyLease` to close it: the caller must report it through
// `record_success`, `record_failure` or `release`, with the same endpoint and label.
std::optional<LeasedKey> KeyPools::select_endpoint_key(std::string_view endpoint) {
  std::lock_guard guard(mutex_);
  KeyPool* chosen_pool = nullptr;
  return select_in(endpoint, chosen_pool);
}

void KeyPools::record_success(std::string_view endpoint, std::string_view label,
                              std::uint64_t latency_ms, std::uint64_t input_tokens,
                              std::uint64_t output_tokens) {
  std::lock_guard guard(mutex_);
  if (auto it = pools_.find(endpoint); it != pools_.end()) {
    key_pool_record_success(it->second, label, latency_ms, input_tokens, output_tokens);
  }
}

void KeyPools::record_failure(std::string_view endpoint, std::string_view label,
                              bool rate_limited) {
  std::lock_guard guard(mutex_);
  if (auto it = pools_.find(endpoint); it != pools_.end()) {
    key_pool_record_failure(it->second, label, rate_limited);
  }
}

void KeyPools::release(std::string_view endpoint, std::string_view label) {
  std::lock_guard guard(mutex_);
  if (auto it = pools_.find(endpoint); it != pools_.end()) key_pool_release(it->second, label);
}

// The registration and the selection share one hold of the mutex: the request sees its own
// registration and no other request's between the two.
Result<LeasedKey, InferenceError> KeyPools::pick(const formats::ModelSchema& schema,
                                                 std::string_view endpoint, KeyPool*& chosen_pool) {
  chosen_pool = nullptr;
  if (std::holds_alternative<formats::OllamaSource>(schema.source) ||
      std::holds_alternative<formats::VllmMlxSource>(schema.source)) {
    // These sources need no key. The empty label and the null pool make the `KeyLease` built from
    // them hold nothing, so its reports do nothing.
    return LeasedKey{};
  }
  const auto* api = std::get_if<formats::RemoteApiSource>(&schema.source);
  if (api == nullptr) return Err(not_remote_error(schema));
  std::optional<LeasedKey> key;
  {
    std::lock_guard guard(mutex_);
    KeyPool& pool = pool_for(api->endpoint);  // a remote model always names its main variable
    std::vector<KeyPool::Entry> added;
    // The variables are read at each pick, so one set after the start is found; labels already in
    // the pool are passed over.
    for_each_key_env(*api, [&](const std::string& name) { collect_env_keys(added, name, pool); });
    key_pool_add(pool, std::move(added));
    trace_registered(api->endpoint, pool.keys.size());
    if (endpoint == api->endpoint) {
      // The pointer is kept in the `KeyLease` after the mutex is let go, so a pool must keep its
      // address while other endpoints are added, and must not be erased.
      chosen_pool = &pool;
      key = key_pool_select(pool);
    } else {
      key = select_in(endpoint, chosen_pool);
    }
  }
  // Mostly for an endpoint other than the schema's own that has no keys yet: it gets the main
  // variable alone, not the further ones. `register_endpoint_keys` locks the mutex itself, so the
  // block above must have ended first.
  if (!key && core::env_value(api->api_key_env)) {
    register_endpoint_keys(endpoint, std::vector<std::string>(1, api->api_key_env));
    std::lock_guard guard(mutex_);
    key = select_in(endpoint, chosen_pool);
  }
  if (key) return std::move(*key);
  return Err(no_keys_error(endpoint, *api));
}

Result<LeasedKey, InferenceError> KeyPools::pick_api_key(const formats::ModelSchema& schema,
                                                         std::string_view endpoint) {
  KeyPool* chosen_pool = nullptr;
  return pick(schema, endpoint, chosen_pool);
}

// Endpoints without keys appear with an empty list. Open request counts are not part of the
// result; `open_leases` gives those.
formats::KeyPoolStats KeyPools::snapshot() {
  std::lock_guard guard(mutex_);
  formats::KeyPoolStats out;
  for (const auto& [endpoint, pool] : pools_) {
    auto& list = out[endpoint];
    for (const auto& [label, record] : pool.stats) list.push_back(record.stats);
  }
  return out;
}

std::uint64_t KeyPools::open_leases(std::string_view endpoint) {
  std::lock_guard guard(mutex_);
  std::uint64_t open = 0;
  if (auto it = pools_.find(endpoint); it != pools_.end()) {
    for (const auto& [label, record] : it->second.stats) open += record.in_flight;
  }
  return open;
}

Result<KeyLease, InferenceError> lease_api_key(const std::shared_ptr<KeyPools>& pools,
                                               const formats::ModelSchema& schema,
                                               std::string_view endpoint) {
  KeyPool* chosen_pool = nullptr;
  auto picked = pools->pick(schema, endpoint, chosen_pool);
  if (!picked) return Err(std::move(picked).error());
  return KeyLease(pools, chosen_pool, std::move(*picked));
}

// `held_` is worked out from the members because the parameters have been moved from by then; it
// must therefore stay declared after them. The shared pointer keeps the pools alive for as long as
// the lease.
KeyLease::KeyLease(std::shared_ptr<KeyPools> pools, KeyPool* pool, LeasedKey key)
    : pools_(std::move(pools)),
      pool_(pool),
      key_(std::move(key)),
      held_(pools_ != nullptr && pool_ != nullptr && !key_.env_var.empty()) {}

KeyLease::KeyLease(KeyLease&& other) noexcept
    : pools_(std::move(other.pools_)),
      pool_(other.pool_),
      key_(std::move(other.key_)),
      held_(std::exchange(other.held_, false)) {}

KeyLease& KeyLease::operator=(KeyLease&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: it needs the old pool and label to close the
    // request this lease still holds.
    release();
    pools_ = std::move(other.pools_);
    pool_ = other.pool_;
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

KeyLease::~KeyLease() {
  release();
}

void KeyLease::record_success(std::uint64_t latency_ms, std::uint64_t input_tokens,
                              std::uint64_t output_tokens) {
  // The flag is cleared before reporting, so the first report settles the request, and later
  // reports and the destructor do nothing.
  if (!std::exchange(held_, false)) return;
  std::lock_guard guard(pools_->mutex_);
  key_pool_record_success(*pool_, key_.env_var, latency_ms, input_tokens, output_tokens);
}

void KeyLease::record_failure(bool rate_limited) {
  if (!std::exchange(held_, false)) return;
  std::lock_guard guard(pools_->mutex_);
  key_pool_record_failure(*pool_, key_.env_var, rate_limited);
}

void KeyLease::release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard guard(pools_->mutex_);
  key_pool_release(*pool_, key_.env_var);
}

}  // namespace kel::inference::remote
