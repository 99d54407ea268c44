#include "python/interpreter_lock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/per_process.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

thread_local int t_nesting = 0;
thread_local bool t_body_may_release = false;

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // !objects.empty(), set and cleared under the mutex: a lock holder with
  // nothing queued looks at it alone, without taking the mutex.
  std::atomic<bool> queued{false};
};

// Never destroyed: references may be queued during static destruction. A forked child keeps a
// queue of its own (the parent's lock may be held for good there); what the parent had queued
// stays unreleased in the child.
PendingReleases& pending() {
  static core::PerProcess<PendingReleases> queue;
  return *queue.get([] { return new PendingReleases(); });
}

// Callbacks under way, and whether the interpreter still accepts new ones.
// A callback counts itself in before it looks at `closed` and the exit hook
// closes before it looks at the count, so one of the two always sees the
// other; the mutex and the condition serve only the exit hook's wait. Never
// destroyed: worker threads may enter a callback scope while the process runs
// its exit-time destructors.
struct CallbackGate {
  std::atomic<bool> closed{false};
  std::atomic<int> active{0};
  std::mutex mutex;
  std::condition_variable idle;

  bool enter() {
    active.fetch_add(1);
    if (!closed.load()) return true;
    leave();
    return false;
  }
  void leave() {
    if (active.fetch_sub(1) != 1 || !closed.load()) return;
    std::lock_guard lock(mutex);
    idle.notify_all();
  }
};

// Per process: in a forked child no callback of the parent's is under way.
CallbackGate& callback_gate() {
  static core::PerProcess<CallbackGate> gate;
  return *gate.get([] { return new CallbackGate(); });
}

constexpr auto kExitWaitForCallbacks = std::chrono::seconds(1);

PyObject* close_callbacks_at_exit(PyObject*, PyObject*) {
  auto& gate = callback_gate();
  // The lock is released while waiting: the callbacks under way need it to
  // finish.
  Py_BEGIN_ALLOW_THREADS;
  {
    gate.closed.store(true);
    std::unique_lock lock(gate.mutex);
    gate.idle.wait_for(lock, kExitWaitForCallbacks, [&] { return gate.active.load() == 0; });
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_kel_runtime_close_callbacks", close_callbacks_at_exit, METH_NOARGS,
                            nullptr};

void apply_pending_releases() {
  auto& queue = pending();
  if (!queue.queued.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.queued.store(false, std::memory_order_relaxed);
  }
  for (PyObject* object : objects) Py_DecRef(object);
}

}  // namespace

void park_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the process's signals go to its other threads
  for (;;) ::pause();
}

void release_reference(PyObject* object) noexcept {
  if (t_nesting > 0) {
    Py_DecRef(object);
    return;
  }
  auto& queue = pending();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
  queue.queued.store(true, std::memory_order_release);
}

InterpreterLockScope::InterpreterLockScope() {
  ++t_nesting;
  apply_pending_releases();
}

InterpreterLockScope::~InterpreterLockScope() {
  --t_nesting;
}

CallbackLockScope::CallbackLockScope() {
  // Counted before the thread state is made: the exit hook waits for every
  // counted callback, so the interpreter is still whole when this one asks.
  if (!callback_gate().enter()) return;
  state_ = let_go_at_exit(PyGILState_Ensure);
  entered_ = true;
  ++t_nesting;
  let_go_at_exit(apply_pending_releases);  // may run a finaliser's Python code
}

CallbackLockScope::~CallbackLockScope() {
  if (!entered_) return;
  --t_nesting;
  callback_gate().leave();
  PyGILState_Release(state_);
}

namespace {

// The state keep_callback_thread_state took for this thread, given back as the
// thread ends: taking the lock once more raises the count to two, the first
// release keeps the lock, and the second, at zero, deletes the state and gives
// the lock back. Counted as a callback, so the exit hook waits for it.
class KeptThreadState {
 public:
  bool checked = false;
  bool kept = false;
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (!kept || !callback_gate().enter()) return;
    let_go_at_exit(PyGILState_Ensure);
    PyGILState_Release(PyGILState_LOCKED);
    PyGILState_Release(PyGILState_UNLOCKED);
    callback_gate().leave();
  }
};

thread_local KeptThreadState t_kept_state;

}  // namespace

void keep_callback_thread_state() {
  if (t_kept_state.checked) return;
  if (PyGILState_GetThisThreadState() != nullptr) {
    t_kept_state.checked = true;
    return;
  }
  CallbackLockScope lock;  // refused once the interpreter has begun to exit
  if (!lock.entered()) return;
  t_kept_state.checked = t_kept_state.kept = true;
  PyGILState_Ensure();  // the kept hold; the scope releases the lock
}

namespace {

class InterpreterCallbackLock final : public core::SerialLock {
 public:
  bool held_by_this_thread() const override { return t_nesting > 0; }
  bool run_holding(void (*body)(void*), void* context) override {
    CallbackLockScope lock;
    if (!lock.entered()) return false;
    body(context);
    return true;
  }
  bool refusing() const override { return callback_gate().closed.load(); }
};

}  // namespace

core::TurnCombiner& callback_turns() {
  // Never destroyed, like the gate: worker threads may call back during exit. Per process, like
  // the gate: in a forked child no thread of the parent's holds a turn.
  static auto* lock = new InterpreterCallbackLock();
  static core::PerProcess<core::TurnCombiner> turns;
  return *turns.get([] { return new core::TurnCombiner(*lock); });
}

bool register_interpreter_exit_hook() {
  PyRef hook = PyRef::owned(PyCFunction_New(&kExitHookDef, nullptr));
  if (!hook) return false;
  PyRef atexit = PyRef::owned(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef done = PyRef::owned(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

LockDeclarationScope::LockDeclarationScope(bool may_release) : previous_(t_body_may_release) {
  t_body_may_release = may_release;
}

LockDeclarationScope::~LockDeclarationScope() {
  t_body_may_release = previous_;
}

bool LockDeclarationScope::body_may_release() {
  return t_body_may_release;
}

ReleasedInterpreterLock::ReleasedInterpreterLock() : nesting_(t_nesting) {
  t_nesting = 0;
  saved_ = PyEval_SaveThread();
}

ReleasedInterpreterLock::~ReleasedInterpreterLock() noexcept(false) {
  PyEval_RestoreThread(saved_);
  t_nesting = nesting_;
  apply_pending_releases();
}

}  // namespace kel::python
