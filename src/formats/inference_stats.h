// The persisted inference statistics: per-model outcome profiles (with
// per-task-kind figures) and per-key use of the API-key pools.
//
// Profiles are read back from `outcome_profiles.json`; the three members
// with defaults (token totals and quality per 1000 tokens) are always
// written, so what the writer puts out reads back. Key statistics are
// written only. A statistic that is not a finite number is written as 0.0,
// never as null, so a saved file always reads back.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"

namespace kel::formats {

#define KEL_INFERENCE_TASK_KINDS(ROW) \
  ROW(generate, "generate")           \
  ROW(embed, "embed")                 \
  ROW(classify, "classify")           \
  ROW(code, "code")                   \
  ROW(reasoning, "reasoning")
enum class InferenceTaskKind { KEL_INFERENCE_TASK_KINDS(KEL_ENUMERATOR) };

struct TaskStats {
  std::uint64_t calls = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  double avg_latency_ms = 0;
  double ema_quality = 0;
};

struct ModelProfile {
  std::string model_id;
  std::uint64_t total_calls = 0;
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::map<std::string, TaskStats> task_stats;  // keyed by InferenceTaskKind names
  double ema_quality = 0.5;
  double quality_per_1k_tokens = 0;
  std::uint64_t updated_at = 0;  // Unix seconds
};

struct KeyStats {
  std::string env_var;  // "VAR", or "VAR[i]" for the i-th key of a comma-separated value
  std::uint64_t total_requests = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint64_t rate_limits = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t last_rate_limit_at = 0;
  std::uint64_t last_success_at = 0;
};

// Endpoint text to the statistics of each key of its pool.
using KeyPoolStats = std::map<std::string, std::vector<KeyStats>>;

// Compact array, for the host's statistics query.
std::string write_model_profile_list_json(const std::vector<ModelProfile>& profiles);
// The text of the outcome file (pretty, "[]" when empty).
std::string write_outcome_profiles_json(const std::vector<ModelProfile>& profiles);
// Reads the outcome file's text: one array of profiles, all or nothing.
json::ReadResult<std::vector<ModelProfile>> parse_outcome_profiles_json(std::string_view text);
// The text of the key-pool file (pretty, "{}" without pools).
std::string write_key_pool_stats_json(const KeyPoolStats& pools);

}  // namespace kel::formats

namespace kel::json {

// A statistic that must stay readable: non-finite values are written as 0.0.
struct FiniteStatistic {
  static ReadStatus read(Deserializer& de, double& out) { return Codec<double>::read(de, out); }
  template <class Sink>
  static void write(Sink& w, double v) {
    w.f64(std::isfinite(v) ? v : 0.0);
  }
};

template <auto Member>
auto statistic_field(std::string_view name) {
  return field<Member, FiniteStatistic>(name);
}

template <>
struct EnumTraits<formats::InferenceTaskKind> {
  static constexpr std::string_view name = "InferenceTaskKind";
  static constexpr std::size_t enumerators = 0 KEL_INFERENCE_TASK_KINDS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_INFERENCE_TASK_KINDS(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::TaskStats> {
  using R = formats::TaskStats;
  static constexpr std::string_view name = "TaskStats";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::calls>("calls"),
        field<&R::successes>("successes"),
        field<&R::failures>("failures"),
        statistic_field<&R::avg_latency_ms>("avg_latency_ms"),
        statistic_field<&R::ema_quality>("ema_quality"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::ModelProfile> {
  using R = formats::ModelProfile;
  static constexpr std::string_view name = "ModelProfile";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::model_id>("model_id"),
        field<&R::total_calls>("total_calls"),
        field<&R::success_count>("success_count"),
        field<&R::fail_count>("fail_count"),
        field<&R::total_latency_ms>("total_latency_ms"),
        field<&R::total_input_tokens>("total_input_tokens").with_default(),
        field<&R::total_output_tokens>("total_output_tokens").with_default(),
        field<&R::task_stats>("task_stats"),
        statistic_field<&R::ema_quality>("ema_quality"),
        statistic_field<&R::quality_per_1k_tokens>("quality_per_1k_tokens").with_default(),
        field<&R::updated_at>("updated_at"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::KeyStats> {
  using R = formats::KeyStats;
  static constexpr std::string_view name = "KeyStats";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::env_var>("env_var"),
        field<&R::total_requests>("total_requests"),
        field<&R::successes>("successes"),
        field<&R::failures>("failures"),
        field<&R::rate_limits>("rate_limits"),
        field<&R::total_latency_ms>("total_latency_ms"),
        field<&R::total_input_tokens>("total_input_tokens"),
        field<&R::total_output_tokens>("total_output_tokens"),
        field<&R::last_rate_limit_at>("last_rate_limit_at"),
        field<&R::last_success_at>("last_success_at"),
    };
    return list;
  }
};

}  // namespace kel::json
