// RoutingDecision: the router's answer for one request, and its compact JSON form.
//
// The JSON object has ten keys in declaration order; `predicted_quality` is null when it is
// not finite and the strategy `explicit_choice` is written "explicit". `fallbacks` never holds
// `model_id` and holds each id once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "formats/inference_result.h"
#include "formats/inference_stats.h"

namespace kel::inference {

struct RoutingDecision {
  std::string model_id;
  std::string model_name;
  formats::InferenceTaskKind task = formats::InferenceTaskKind::generate;
  formats::TaskComplexity complexity = formats::TaskComplexity::simple;
  std::string reason;
  formats::RoutingStrategy strategy = formats::RoutingStrategy::schema_based;
  double predicted_quality = 0.5;
  std::vector<std::string> fallbacks;
  std::uint64_t context_length = 0;  // 0 when unknown
  bool needs_compaction = false;
};

std::string write_routing_decision_json(const RoutingDecision& decision);

}  // namespace kel::inference

namespace kel::json {

template <>
struct RecordTraits<inference::RoutingDecision> {
  using R = inference::RoutingDecision;
  static constexpr std::string_view name = "RoutingDecision";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::model_id>("model_id"),
        field<&R::model_name>("model_name"),
        field<&R::task>("task"),
        field<&R::complexity>("complexity"),
        field<&R::reason>("reason"),
        field<&R::strategy>("strategy"),
        field<&R::predicted_quality>("predicted_quality"),
        field<&R::fallbacks>("fallbacks"),
        field<&R::context_length>("context_length"),
        field<&R::needs_compaction>("needs_compaction"),
    };
    return list;
  }
};

}  // namespace kel::json
