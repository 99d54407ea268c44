#include "core/async/frame_pool.h"

#include <cstdint>
#include <new>

namespace kel::async::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

void* allocate_frame(std::size_t size) {
  return ::operator new(size);
}
void free_frame(void* frame, std::size_t) noexcept {
  ::operator delete(frame);
}

#else

namespace {

constexpr std::size_t kGranule = 128;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kKeptPerClass = 4;

// Plain data, so that it stays usable while the thread's other objects are
// destroyed; `closed` turns caching off once the cache was emptied.
struct FrameCache {
  void* frames[kClasses][kKeptPerClass];
  std::uint8_t counts[kClasses];
  bool armed;   // the emptying at thread exit is registered
  bool closed;  // the thread is ending
};
thread_local FrameCache cache;

struct EmptyAtExit {
  ~EmptyAtExit() {
    cache.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (cache.counts[c] > 0) ::operator delete(cache.frames[c][--cache.counts[c]]);
    }
  }
};
thread_local EmptyAtExit empty_at_exit;

// The class of a frame of `size` bytes (1 or more); kClasses or more when it
// is too large to cache.
std::size_t class_of(std::size_t size) {
  return (size - 1) / kGranule;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c >= kClasses) return ::operator new(size);
  FrameCache& local = cache;
  if (local.counts[c] > 0) return local.frames[c][--local.counts[c]];
  return ::operator new((c + 1) * kGranule);
}

void free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  FrameCache& local = cache;
  if (c >= kClasses || local.closed || local.counts[c] == kKeptPerClass) {
    ::operator delete(frame);
    return;
  }
  if (!local.armed) {
    static_cast<void>(&empty_at_exit);  // constructs it, registering its destructor
    local.armed = true;
  }
  local.frames[c][local.counts[c]++] = frame;
}

#endif

}  // namespace kel::async::detail
