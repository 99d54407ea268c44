// How failures cross the Python boundary.
//
// Inside the binding layer a Python-visible failure travels as a thrown
// PythonErrorSet, thrown only after the Python error indicator was set (with
// the interpreter lock held); the entry wrapper then returns null to Python.
// Any other C++ exception is a fault in native code and becomes the panic
// exception, which derives from BaseException. Engine results (kel::Result)
// are turned into these errors by the method bodies, never deeper down.
//
// Thread safety: everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

#include "python/python_ref.h"

namespace kel::python {

struct PythonErrorSet {};

// A fault inside native code; its text becomes the panic exception's message.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the exception of class `type` with `message` and throws PythonErrorSet.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);
// Throws PythonErrorSet for the exception the interpreter has set, or sets
// SystemError "attempted to fetch exception but none was set" first.
[[noreturn]] void raise_current_error();

// The qualified name of an object's type ("int", "KelRuntime").
std::string type_name_of(PyObject* object);
// Sets TypeError "'{}' object cannot be converted to '{}'" (the object's type
// name, `target`); the raising form throws PythonErrorSet after it.
void set_cannot_convert(PyObject* object, const char* target);
[[noreturn]] void raise_cannot_convert(PyObject* object, const char* target);

// An exception taken from the interpreter to be raised again later, once the
// work it ended has wound down (a KeyboardInterrupt from a signal handler, an
// exception that ends a stream).
class KeptException {
 public:
  bool is_set() const { return static_cast<bool>(type_); }
  // With the lock held and an exception set: takes it over.
  void keep_current();
  // With the lock held: sets the kept exception again and throws PythonErrorSet.
  [[noreturn]] void raise();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// The panic exception class, created at first use and kept for the process.
PyObject* panic_exception_type();
// Makes the panic exception with `message` the current exception.
void set_panic_exception(const std::string& message);

// Takes the current Python exception (there must be one, or SystemError is
// reported) and returns its display: the type's qualified name, ": " and
// str() of the exception ("<exception str() failed>" when that fails). A
// panic exception is taken like any other: raised inside a callback, it is
// that callback's failure.
std::string take_exception_display();

}  // namespace kel::python
