// Counters of routing statistics: additions that stop at the type's largest value instead of
// wrapping, so a long-lived counter never turns small again.
#pragma once

#include <concepts>
#include <limits>

namespace kel::inference {

template <std::unsigned_integral T>
void add_saturating(T& counter, T amount) {
  const T room = std::numeric_limits<T>::max() - counter;
  counter = amount > room ? std::numeric_limits<T>::max() : counter + amount;
}

template <std::unsigned_integral T>
void increment_saturating(T& counter) {
  add_saturating(counter, T{1});
}

}  // namespace kel::inference
