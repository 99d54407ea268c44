// A short pause for a thread that polls a word another thread will change:
// it tells the processor the loop is a spin, which spares the sibling
// hyper-thread and the memory bus, and lasts some tens of nanoseconds. On
// other processors it does nothing.
#pragma once

namespace kel::core {

inline void pause_briefly() {
  for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

}  // namespace kel::core
