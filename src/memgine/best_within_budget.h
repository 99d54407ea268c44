// best_within_budget: the cut of a ranked list to a budget, made without
// putting the whole list in order.
//
// Of `items` in the stable ascending order of `less` (equal items keep their
// positions), it keeps the last ones: walking from the best down, each adds
// its cost, and the walk stops before the item whose cost takes the sum over
// the budget; the best item is kept even when it alone is over. The kept
// items come back in that ascending order. Only the kept ones are ordered
// (a heap gives them best first), so the cost is linear in the items plus a
// logarithm per kept item. `less` must be a strict weak order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kel::memgine {

template <class T, class Less, class Cost>
std::vector<T> best_within_budget(std::vector<T> items, Less less, Cost cost,
                                  std::uint64_t budget) {
  using Placed = std::pair<T, std::size_t>;  // an item and its position
  std::vector<Placed> heap;
  heap.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) heap.emplace_back(std::move(items[i]), i);
  auto lower = [&](const Placed& a, const Placed& b) {
    if (less(a.first, b.first)) return true;
    return !less(b.first, a.first) && a.second < b.second;
  };
  std::make_heap(heap.begin(), heap.end(), lower);
  std::vector<T> kept;  // best first
  std::uint64_t sum = 0;
  for (auto end = heap.end(); end != heap.begin(); --end) {
    std::pop_heap(heap.begin(), end, lower);
    T& best = (end - 1)->first;
    sum += cost(best);
    if (sum > budget && !kept.empty()) break;
    kept.push_back(std::move(best));
    if (sum > budget) break;
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace kel::memgine
