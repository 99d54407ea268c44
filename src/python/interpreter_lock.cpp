#include "python/interpreter_lock.h"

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

CallbackLockScope::CallbackLockScope() : state_(PyGILState_Ensure()) {
  ++t_nesting;
  apply_pending_releases();
}

CallbackLockScope::~CallbackLockScope() {
  --t_nesting;
  PyGILState_Release(state_);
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
