// The KelRuntime class: its native value, object layout, construction,
// deallocation and the self check every method runs first.
//
// The class is created once per process, at module initialisation, from a
// type specification and the method table it is given (name
// "KelRuntime", base object, not subclassable, no __dict__, no weak
// references, no part in cyclic GC) and never destroyed. The constructor
// takes no arguments and builds the native value complete before the object
// is handed to Python; it starts no thread, reads no file or environment
// variable and builds no task runtime.
//
// Every method shares the native value through a borrow (counted atomically);
// all mutation is interior, behind the locks of the parts it holds, so any
// number of Python threads may use one object at once.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "browser/browse_script_runner.h"
#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "inference/engine/inference_engine.h"
#include "memgine/guarded_memgine.h"

namespace kel::python {

// The once-slot of a runtime's inference engine: empty until the first method
// that needs inference or the model registry fills it, then set for the rest
// of the object's life. Read only through init_lazy_inference_engine.
struct InferenceSlot {
  std::mutex guard;
  inference::EngineHandle engine;
};

// The native value of one KelRuntime, in the order the constructor builds it.
struct KelRuntimeState {
  // State store, tools, policies, event log, cache, limits, replanning
  // settings and the tool-callback slot of the state, tool, policy and
  // proposal methods.
  engine::Runtime engine = engine::engine_runtime_new();
  // The memory engine with the default configuration and no model handle,
  // used by the memory and skill methods for whole operations, each under
  // one hold of its guard. A hold is taken only with the interpreter lock
  // held (the interpreter lock first, then the guard's mutex) and ends before
  // that lock is released.
  memgine::GuardedMemgine memgine;
  // The inference engine, built by the first method that needs it.
  InferenceSlot inference;
  // Taken only by execute_proposal, for its whole run, so that executions on
  // one object run one after another.
  async::Mutex proposal_lock;
  // The browser session of browser_run and browser_close: launched by the
  // first run, replaced by a later run's launch once closed, and released
  // (ending the browser) with the object.
  browser::BrowserSessionSlot browser_session;
};

struct KelRuntimeObject {
  PyObject_HEAD KelRuntimeState* state;
  std::atomic<std::size_t> borrows;
};

// The runtime's inference engine, built on first use from the default
// configuration (the home directory is read then, not earlier). Concurrent
// first callers wait for the one construction and then share its engine; the
// callers hold the interpreter lock, so the construction never overlaps
// Python code. A construction that throws leaves the slot empty, so the next
// call tries again. The handle keeps the engine alive for as long as the
// caller holds it, also after the runtime is gone.
inference::EngineHandle init_lazy_inference_engine(InferenceSlot& slot);

// Creates the class with `methods` (null-terminated, living for the process)
// and binds it in the module as "KelRuntime"; on failure raises RuntimeError
// "An error occurred while initializing class KelRuntime" with the cause
// attached.
void add_kel_runtime_class(PyObject* module, PyMethodDef* methods);

// The self check: a borrow of the object's native value for one method call;
// raises TypeError "'{}' object cannot be converted to 'KelRuntime'".
class KelRuntimeBorrow {
 public:
  explicit KelRuntimeBorrow(PyObject* self);
  ~KelRuntimeBorrow();
  KelRuntimeBorrow(const KelRuntimeBorrow&) = delete;
  KelRuntimeBorrow& operator=(const KelRuntimeBorrow&) = delete;
  KelRuntimeState* state() const { return object_->state; }

 private:
  KelRuntimeObject* object_;
};

}  // namespace kel::python
