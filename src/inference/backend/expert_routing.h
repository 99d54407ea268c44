// Expert routing of a mixture-of-experts layer: from one token's router probabilities to the
// experts it runs and their weights.
//
// The k most probable router outputs are chosen, highest first, equal probabilities in order of
// their index (lower first), and their probabilities are divided by their own sum, so that the
// k weights add up to 1. A router may have more outputs than the layer has experts: a chosen id
// at or above the expert count is then dropped together with its weight, without a second
// renormalisation (a token whose choices all drop gets nothing from the layer).
//
// The choice fills a fixed number of slots, so that the expert products can be batched: the kept
// ids in choice order, then padding slots holding expert 0 with weight 0. Every id written is a
// valid expert index, which the expert products require.
#pragma once

#include <cstdint>
#include <span>

namespace kel::inference {

// Slots a token's choice needs: min(k, E) (no more than E distinct experts can be kept).
inline uint32_t expert_slots(uint32_t k, uint32_t expert_count) {
  return k < expert_count ? k : expert_count;
}

// Chooses for one token. `probs` holds the R router probabilities (k <= R, checked by the
// caller); `ids` and `weights` receive expert_slots(k, expert_count) entries. A NaN probability
// ranks below every number.
void select_experts(std::span<const float> probs, uint32_t k, uint32_t expert_count,
                    std::span<int32_t> ids, std::span<float> weights);

}  // namespace kel::inference
