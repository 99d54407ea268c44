// UtcTime: the wall-clock instant carried by records (proposal times, state
// changes, events), with nanosecond resolution.
//
// Thread safety: `utc_now` may be called from any thread.
#pragma once

#include <chrono>

namespace kel::ir {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace kel::ir
