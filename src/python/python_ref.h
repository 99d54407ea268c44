// PyRef: an owned reference to a Python object, and the rule for letting it go.
//
// Python objects are touched only by a thread that holds the interpreter lock
// and has said so through an InterpreterLockScope (entry wrappers, callbacks,
// deallocation). A PyRef dropped on such a thread releases its reference at
// once; dropped anywhere else (a task runtime worker, a thread inside the
// blocking entry, static destruction at exit) the reference is queued and
// released by the next thread that enters under the lock. So no thread ever
// touches Python without the lock, also during or after finalisation.
//
// Thread safety: a PyRef is a single-owner value; move it, never copy it.
// Making a new reference (`PyRef::borrowed`) needs the lock.
#pragma once

#include <Python.h>

#include <utility>

namespace kel::python {

// Releases one reference now when this thread holds the lock, else queues it.
void release_reference(PyObject* object) noexcept;

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef owned(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed object; the lock must be held.
  static PyRef borrowed(PyObject* object) {
    Py_IncRef(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (for returning to Python).
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (object_ != nullptr) release_reference(std::exchange(object_, nullptr));
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kel::python
