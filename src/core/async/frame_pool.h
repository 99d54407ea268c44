// Frame pool: where the coroutine frames of Tasks come from.
//
// Every awaited call allocates a frame and frees it moments later, so each
// thread keeps a few freed frames per size class (multiples of 128 bytes up
// to 2 KiB) and hands them out again. Larger frames, and frames beyond what a
// class keeps, come from and go to the global allocator, so a thread holds at
// most 68 KiB of cached frames. A frame freed on another thread than the one
// that made it joins that thread's cache. A thread's cache is emptied when the
// thread ends. Sanitizer builds use the global allocator for every frame, so
// that a use of a freed frame is caught.
// Thread safety: each thread touches only its own cache.
#pragma once

#include <cstddef>

namespace kel::async::detail {

void* allocate_frame(std::size_t size);
// `size` is the size given to allocate_frame.
void free_frame(void* frame, std::size_t size) noexcept;

}  // namespace kel::async::detail
