// Counters that stop at their type's largest value instead of wrapping, so a long-lived count
// never turns small again: routing statistics, key-pool figures, a run's cost summary, token
// estimates. Every function is pure and may run anywhere.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace kel::core {

template <std::unsigned_integral T>
constexpr void add_saturating(T& counter, std::type_identity_t<T> amount) {
  const T room = std::numeric_limits<T>::max() - counter;
  counter = amount > room ? std::numeric_limits<T>::max() : counter + amount;
}

template <std::unsigned_integral T>
constexpr void increment_saturating(T& counter) {
  add_saturating(counter, T{1});
}

}  // namespace kel::core
