// Python's signal handlers during a long blocking call.
//
// A call that may run for as long as the process lives (a trigger loop) must
// still answer Ctrl-C. `watch_signals` runs beside the call's work on the
// blocking entry's task, that is on the calling thread, whenever the work
// waits: every 100 ms until `work_done` changes it takes the interpreter lock
// and runs Python's pending signal handlers (PyErr_CheckSignals, which runs
// them only on the main thread). When a handler raises (KeyboardInterrupt),
// the exception is kept in `raised` and `stop` is sent true so that the work
// winds down; the caller raises it again once the work has ended and it
// holds the lock. `checking_signals_after_runs` adds the same check after
// every agent run, so that a Ctrl-C that landed inside the agent (which the
// agent runner re-arms) stops the work before another run starts.
// `keep_waiting_unless_signalled` makes the same check, at most every 100 ms,
// for a plain wait on the calling thread with the lock released (a file lock):
// it answers false once a handler raised, with the exception kept in `raised`.
//
// Thread safety: `RaisedBySignal` is filled under the lock on the calling
// thread and raised there.
#pragma once

#include <functional>

#include "core/async/async.h"
#include "multi/agent_runner.h"
#include "python/python_ref.h"

namespace kel::python {

class RaisedBySignal {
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

multi::SharedAgentRunner checking_signals_after_runs(multi::SharedAgentRunner inner,
                                                     async::WatchSender<bool> stop,
                                                     RaisedBySignal& raised);

std::function<bool()> keep_waiting_unless_signalled(RaisedBySignal& raised);

async::Task<void> watch_signals(async::WatchReceiver<bool> work_done,
                                async::WatchSender<bool>& stop, RaisedBySignal& raised);

}  // namespace kel::python
