/*
 * Picks one token's k most probable experts by a partial sort of indices and writes their
 * renormalised weights into fixed slots.
 */
#include "inference/backend/expert_routing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kel::inference {

void select_experts(std::span<const float> probs, uint32_t k, uint32_t expert_count,
                    std::span<int32_t> ids, std::span<float> weights) {
  thread_local std::vector<int32_t> order;
  order.resize(probs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  auto rank = [&](int32_t i) { return std::isnan(probs[i]) ? -INFINITY : probs[i]; };
  // A strict total order: probability descending, then index ascending (ties to the lower).
  auto before = [&](int32_t a, int32_t b) {
    const float ra = rank(a), rb = rank(b);
    return ra > rb || (ra == rb && a < b);
  };
  std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
  double sum = 0;
  for (uint32_t j = 0; j < k; ++j) sum += probs[order[j]];
  size_t kept = 0;
  // With probabilities {0.1, 0.5, 0.4}, k 2 and two experts, outputs 1 and 2 are chosen and their
  // sum is 0.9. Output 2 is no expert and drops, so ids become {1, 0} and weights about {0.56, 0}.
  for (uint32_t j = 0; j < k && kept < ids.size(); ++j) {
    const int32_t id = order[j];
    if (static_cast<uint32_t>(id) >= expert_count) continue;
    ids[kept] = id;
    weights[kept] = static_cast<float>(probs[id] / sum);
    ++kept;
  }
  for (; kept < ids.size(); ++kept) {
    ids[kept] = 0;
    weights[kept] = 0.0f;
  }
}

}  // namespace kel::inference
