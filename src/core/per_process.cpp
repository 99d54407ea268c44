#include "core/per_process.h"

#include <pthread.h>

namespace kel::core {

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

// Registered when the library is loaded, before any thread of ours exists.
const int g_fork_hook = pthread_atfork(
    nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

std::uint64_t fork_generation() {
  static_cast<void>(g_fork_hook);
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace kel::core
