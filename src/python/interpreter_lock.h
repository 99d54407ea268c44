// Who holds the interpreter lock, as this module sees it, the queue of
// references released while it was not held, and the queue of callbacks.
//
// Each thread keeps a nesting counter: positive while it runs module code
// under the lock (an entry wrapper, a callback, deallocation). Entering a
// scope applies the queued releases. The blocking entry sets the counter to 0
// while the lock is released and restores it after re-acquiring the lock.
//
// Thread safety: the queue is process-wide behind its own mutex; the counter
// is per thread.
#pragma once

#include <Python.h>

#include "core/thread_exit_unwind.h"
#include "core/turn_combiner.h"

namespace kel::python {

// Blocks every signal for this thread and sleeps for the rest of the process.
[[noreturn]] void park_for_good() noexcept;

// Runs `call`, a call into Python from native code that may have to take the
// lock back (it runs Python code, or takes the lock itself). Once the
// interpreter finalises it ends such a thread with pthread_exit, whose unwind
// would run this module's cleanups there (releasing references and thread
// states without the lock, on an interpreter being torn down). The thread is
// let go instead: parked for good, touching nothing again, its thread state
// left to the interpreter, which frees it as it frees those of daemon threads.
template <class Call>
decltype(auto) let_go_at_exit(Call&& call) {
  try {
    return call();
  } catch (...) {
    if (!core::thread_is_ending()) throw;
    park_for_good();
  }
}

// Marks the lock as held by this thread (the caller already holds it) and
// applies queued releases.
class InterpreterLockScope {
 public:
  InterpreterLockScope();
  ~InterpreterLockScope();
  InterpreterLockScope(const InterpreterLockScope&) = delete;
  InterpreterLockScope& operator=(const InterpreterLockScope&) = delete;
};

// Takes the lock for a call into Python from native code (PyGILState_Ensure),
// whatever thread this is, and gives it back on destruction. Once the
// interpreter has begun to finalise, it takes nothing and `entered()` is
// false: the caller must then not touch Python (a worker thread that asked the
// interpreter for a thread state then would reach freed interpreter memory).
// A scope that the interpreter's finalisation overtakes (its thread ended
// while it waits for the lock, or while the Python code it runs wants the
// lock back) is left by letting the thread go (let_go_at_exit), never by
// releasing a thread state that finalisation has taken.
class CallbackLockScope {
 public:
  CallbackLockScope();
  ~CallbackLockScope();
  CallbackLockScope(const CallbackLockScope&) = delete;
  CallbackLockScope& operator=(const CallbackLockScope&) = delete;

  bool entered() const { return entered_; }

 private:
  PyGILState_STATE state_{};
  bool entered_ = false;
};

// Gives this native thread (a blocking-pool thread) a Python thread state
// that its later callbacks reuse, instead of each making and deleting one:
// one lock-holding count is taken and kept, the lock itself released at
// once. The state is given back when the thread ends (unless the interpreter
// has begun to exit by then, which frees it itself). Does nothing on a thread
// that has a state already (a Python thread) or once the interpreter exits.
void keep_callback_thread_state();

// The one queue of callbacks into Python from native threads: each job runs
// holding the lock as CallbackLockScope takes it, on its own thread or on the
// thread that holds the lock for callbacks now (see TurnCombiner). A job is
// refused once CallbackLockScope is closed, also when it was queued before.
// A thread running module code under the lock runs its jobs at once.
core::TurnCombiner& callback_turns();

// Registers, with Python's atexit, the hook that closes CallbackLockScope: it
// runs while the interpreter is still whole (before daemon threads are
// stopped), refuses every later callback and waits, with the lock released
// and for at most one second, until the callbacks under way have returned.
// Called once, at module initialisation, with the lock held; false with a
// Python error set when the registration failed.
bool register_interpreter_exit_hook();

// Whether the body now running was declared (in the callable table) to
// release the lock; a body declared to hold it that reaches the blocking
// entry is a fault, so the table and the bodies cannot drift apart.
class LockDeclarationScope {
 public:
  explicit LockDeclarationScope(bool may_release);
  ~LockDeclarationScope();
  LockDeclarationScope(const LockDeclarationScope&) = delete;
  LockDeclarationScope& operator=(const LockDeclarationScope&) = delete;
  static bool body_may_release();

 private:
  bool previous_;
};

// Releases the lock for its lifetime (PyEval_SaveThread) and takes it back on
// destruction (PyEval_RestoreThread), then applies queued releases.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock();
  // May end the thread: at finalisation the interpreter exits threads that re-take the lock.
  ~ReleasedInterpreterLock() noexcept(false);
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* saved_;
  int nesting_;
};

}  // namespace kel::python
