// The fork tests' skip under the sanitizers, whose runtimes do not survive a fork of a process
// with several threads: a test body that forks starts with KEL_SKIP_FORK_UNDER_SANITIZERS().
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define KEL_SKIP_FORK_UNDER_SANITIZERS() \
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multi-threaded fork"
#elif defined(__SANITIZE_ADDRESS__)
#define KEL_SKIP_FORK_UNDER_SANITIZERS()                                                    \
  GTEST_SKIP() << "AddressSanitizer's allocator takes no lock around fork: a child forked " \
                  "while another thread allocates waits on that thread's allocator lock for good"
#else
#define KEL_SKIP_FORK_UNDER_SANITIZERS() static_cast<void>(0)
#endif
