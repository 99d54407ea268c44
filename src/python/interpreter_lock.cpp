#include "python/interpreter_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "python/python_ref.h"

namespace kel::python {

namespace {

thread_local int t_nesting = 0;
thread_local bool t_body_may_release = false;

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: references may be queued during static destruction.
PendingReleases& pending() {
  static auto* queue = new PendingReleases();
  return *queue;
}

// Callbacks under way, and whether the interpreter still accepts new ones.
// Never destroyed: worker threads may enter a callback scope while the process
// runs its exit-time destructors.
struct CallbackGate {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  int active = 0;
};

CallbackGate& callback_gate() {
  static auto* gate = new CallbackGate();
  return *gate;
}

constexpr auto kExitWaitForCallbacks = std::chrono::seconds(1);

PyObject* close_callbacks_at_exit(PyObject*, PyObject*) {
  auto& gate = callback_gate();
  // The lock is released while waiting: the callbacks under way need it to
  // finish.
  Py_BEGIN_ALLOW_THREADS;
  {
    std::unique_lock lock(gate.mutex);
    gate.closed = true;
    gate.idle.wait_for(lock, kExitWaitForCallbacks, [&] { return gate.active == 0; });
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_kel_runtime_close_callbacks", close_callbacks_at_exit, METH_NOARGS,
                            nullptr};

void apply_pending_releases() {
  std::vector<PyObject*> objects;
  {
    auto& queue = pending();
    std::lock_guard lock(queue.mutex);
    if (queue.objects.empty()) return;
    objects.swap(queue.objects);
  }
  for (PyObject* object : objects) Py_DecRef(object);
}

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (t_nesting > 0) {
    Py_DecRef(object);
    return;
  }
  auto& queue = pending();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
}

InterpreterLockScope::InterpreterLockScope() {
  ++t_nesting;
  apply_pending_releases();
}

InterpreterLockScope::~InterpreterLockScope() {
  --t_nesting;
}

CallbackLockScope::CallbackLockScope() {
  auto& gate = callback_gate();
  {
    // Counted before the thread state is made: the exit hook waits for every
    // counted callback, so the interpreter is still whole when this one asks.
    std::lock_guard lock(gate.mutex);
    if (gate.closed) return;
    ++gate.active;
  }
  state_ = PyGILState_Ensure();
  entered_ = true;
  ++t_nesting;
  apply_pending_releases();
}

CallbackLockScope::~CallbackLockScope() {
  if (!entered_) return;
  --t_nesting;
  auto& gate = callback_gate();
  {
    std::lock_guard lock(gate.mutex);
    --gate.active;
  }
  gate.idle.notify_all();
  PyGILState_Release(state_);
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
