// Tells the unwinding that ends a thread (pthread_exit, pthread_cancel, and
// so the interpreter ending a thread that wants its lock at finalisation)
// from a C++ exception, inside a `catch (...)`.
//
// That unwinding carries no C++ object: a handler for its tag type
// (abi::__forced_unwind&) binds a reference to nothing. `catch (...)` takes
// it without one, and there std::current_exception() is empty for it alone.
// A handler that sees it must let it go on (`throw;`) or never return.
#pragma once

#include <exception>

namespace kel::core {

// True inside a `catch (...)` whose exception is the end of this thread.
inline bool thread_is_ending() noexcept {
  return !std::current_exception();
}

}  // namespace kel::core
