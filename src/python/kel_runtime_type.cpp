/*
 * Creates the heap type behind KelRuntime and looks after the native state that each of its
 * objects owns. Module initialisation passes the method table to add_kel_runtime_class, which
 * stores the finished type in g_type; until then a KelRuntimeBorrow throws. Construction builds a
 * KelRuntimeState, attaches it to the Python object as a raw pointer, and deallocation deletes it.
 * In between, method calls reach the state through a borrow, which checks the type and holds a
 * reference to the object. The inference engine is left out of construction and built under its
 * slot's own mutex on first request.
 */
#include "python/kel_runtime_type.h"

#include <memory>
#include <new>
#include <string>

#include "python/argument_binding.h"
#include "python/errors.h"
#include "python/fault_guard.h"
#include "python/module_attributes.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

// The constructor: no parameters, named "KelRuntime.__new__()" in errors.
constexpr CallableSpec kNew{"__new__", {}, 0, "", InterpreterLock::held, nullptr, true};

// The class made by add_kel_runtime_class, for the process; methods run only on its objects.
PyTypeObject* g_type = nullptr;

PyObject* kel_runtime_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    bind_arguments(kNew, args, kwargs);
    // Built before the Python object exists, so a throwing constructor leaves no half-filled
    // object for dealloc to meet; if the allocation fails, the unique_ptr frees the state.
    auto state = std::make_unique<KelRuntimeState>();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
    PyObject* object = alloc(subtype, 0);
    if (object == nullptr) raise_current_error();
    auto* runtime = reinterpret_cast<KelRuntimeObject*>(object);
    runtime->state = state.release();
    // tp_alloc hands out zeroed raw memory and runs no C++ constructors, so the atomic has to be
    // constructed in place.
    new (&runtime->borrows) std::atomic<std::size_t>(0);
    return object;
  });
}

void release_object(PyObject* self) {
  auto* runtime = reinterpret_cast<KelRuntimeObject*>(self);
  delete std::exchange(runtime->state, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free == nullptr) throw Fault("PyBaseObject_Type should have tp_free");
  free(self);
  Py_DecRef(reinterpret_cast<PyObject*>(type));  // instances of heap types hold their type
}

// Python calls this as a C function, so no exception may leave it. Py_None serves only as a
// non-null success mark and is not a new reference; a failure is reported as unraisable.
void kel_runtime_dealloc(PyObject* self) {
  if (run_guarded([self]() -> PyObject* {
        release_object(self);
        return Py_None;
      }) == nullptr)
    PyErr_WriteUnraisable(nullptr);
}

// Runs `make` with warnings ignored: a type whose name carries no module is
// reported as deprecated, and the class's published name is "KelRuntime".
template <class Make>
PyObject* without_warnings(Make make) {
  PyRef warnings = PyRef::owned(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef context = PyRef::owned(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!context) return nullptr;
  PyRef entered = PyRef::owned(PyObject_CallMethod(context.get(), "__enter__", nullptr));
  PyRef filtered = PyRef::owned(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
  PyObject* made = entered && filtered ? make() : nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);  // kept across __exit__
  PyRef exited = PyRef::owned(
      PyObject_CallMethod(context.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  // A failing __exit__ is dropped, so the error indicator restored below still matches `made`: the
  // error of a failed `make`, or none.
  if (!exited) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return made;
}

PyObject* module_name() {
  static PyObject* name = PyUnicode_InternFromString("kel_runtime");
  return name;
}

// PyType_FromSpec copies the slots, so they may live on the stack, but the type keeps pointing
// into `methods`, which must outlive it.
PyTypeObject* create_type(PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&kel_runtime_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&kel_runtime_dealloc)},
      {Py_tp_doc, const_cast<char*>("KelRuntime()\n--\n\n")},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"KelRuntime", static_cast<int>(sizeof(KelRuntimeObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(
      without_warnings([&spec] { return PyType_FromSpec(&spec); }));
}

[[noreturn]] void raise_class_init_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef cause = PyRef::owned(value);
  Py_DecRef(type);
  Py_DecRef(traceback);
  PyRef error = PyRef::owned(PyObject_CallFunction(
      PyExc_RuntimeError, "s", "An error occurred while initializing class KelRuntime"));
  if (!error) raise_current_error();
  // PyException_SetCause steals the reference, hence release(); PyErr_SetObject takes its own, so
  // `error` still drops its one.
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  throw PythonErrorSet{};
}

// The published name carries no module, so help() and pydoc would find no
// __module__ at all; the class says where it lives.
PyTypeObject* create_class(PyMethodDef* methods) {
  PyTypeObject* made = create_type(methods);
  if (made == nullptr) throw PythonErrorSet{};
  if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(made), "__module__", module_name()) < 0) {
    Py_DecRef(reinterpret_cast<PyObject*>(made));
    throw PythonErrorSet{};
  }
  return made;
}

}  // namespace

void add_kel_runtime_class(PyObject* module, PyMethodDef* methods) {
  try {
    g_type = create_class(methods);
  } catch (const PythonErrorSet&) {
    raise_class_init_error();
  }
  add_module_attribute(module, "KelRuntime", reinterpret_cast<PyObject*>(g_type));
}

// The construction must not give up the interpreter lock: another thread could take it, block on
// slot.guard and leave both waiting.
inference::EngineHandle init_lazy_inference_engine(InferenceSlot& slot) {
  std::lock_guard hold(slot.guard);
  if (!slot.engine)
    slot.engine = inference::new_inference_engine(inference::default_inference_config());
  return slot.engine;
}

KelRuntimeBorrow::KelRuntimeBorrow(PyObject* self) {
  if (g_type == nullptr) throw Fault("failed to create type object for KelRuntime");
  if (Py_TYPE(self) != g_type && !PyType_IsSubtype(Py_TYPE(self), g_type))
    raise_cannot_convert(self, "KelRuntime");
  object_ = reinterpret_cast<KelRuntimeObject*>(self);
  object_->borrows.fetch_add(1, std::memory_order_relaxed);
  Py_IncRef(self);
}

KelRuntimeBorrow::~KelRuntimeBorrow() {
  // Counted down first, because dropping the reference may free the object that holds the counter.
  object_->borrows.fetch_sub(1, std::memory_order_relaxed);
  release_reference(reinterpret_cast<PyObject*>(object_));
}

}  // namespace kel::python
