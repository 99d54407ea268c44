// The blocking entry: runs an asynchronous body to completion on the calling
// thread with the interpreter lock released, on the process-wide task runtime
// (built by the first call that needs it and kept until the process ends).
//
// The body's tasks may not touch Python; a Python callback takes the lock
// itself (CallbackLockScope). A callback may use the blocking entry: it runs
// on a blocking-pool thread, or on a thread that drives its caller's body
// inside a ReentryScope, and either parks here as a top-level caller would.
// A worker thread of the runtime is refused, as is a runtime that cannot be
// built: both are faults, so the caller sees the panic exception. An
// exception escaping the body is a fault too. The lock is held again
// whenever this returns or throws. While the body waits, Python's signal
// handlers run every 100 ms (`until_signal`); when one raises (Ctrl-C), the
// body is abandoned and its exception (KeyboardInterrupt) is raised here. They
// run once more when the body has ended: a Ctrl-C that a callback took in (and
// set again) or that came as the body ended is raised by this call, in place of
// its result or error, so that one Ctrl-C gives the caller one
// KeyboardInterrupt, not a failure first and the interrupt later.
//
// A call ended so sets `ends` (when given): the word of the callbacks it runs
// (call_interruption.h). A call made inside such a callback, on whatever
// thread, ends with KeyboardInterrupt once that word is set: at once when it
// is set already as the call starts, else at the next 100 ms check.
#pragma once

#include <type_traits>
#include <utility>

#include "core/async/async.h"
#include "python/call_interruption.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/signal_watch.h"

namespace kel::python {

template <class T>
T run_blocking(async::Task<T> body, CallInterruption* ends = nullptr) {
  if (!LockDeclarationScope::body_may_release())
    throw Fault("a callable declared to hold the interpreter lock reached the blocking entry");
  const CallInterruption* served = served_call();
  if (served != nullptr && served->is_set()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    raise_current_error();
  }
  KeptException raised;
  Result<Result<T, Interrupted>> outcome = [&] {
    ReleasedInterpreterLock released;
    return async::block_on(until_signal(std::move(body), raised, served));
  }();
  if (!outcome) throw Fault(outcome.error());
  const bool interrupted = !*outcome || PyErr_CheckSignals() != 0;
  if (interrupted && ends != nullptr) ends->set();
  if (!*outcome) raised.raise();
  if (interrupted) raise_current_error();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome).value();
}

// The blocking entry for a body that keeps the interpreter lock throughout
// (it calls no Python code, and every other Python thread waits for it):
// refuses the same threads and faults the same way, but never releases the
// lock.
template <class T>
T run_blocking_keeping_lock(async::Task<T> body) {
  Result<T> outcome = async::block_on(std::move(body));
  if (!outcome) throw Fault(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

}  // namespace kel::python
