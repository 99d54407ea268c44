/*
 * Notices Ctrl-C while native work runs, by polling Python's signal handlers and keeping the
 * exception they raise for the caller. The checks run after each agent run, from a wait predicate,
 * or in tasks that wake at a fixed interval. They share one kept exception, and the runner and the
 * watch also send a stop signal to end the work.
 */
#include "python/signal_watch.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "python/errors.h"
#include "python/interpreter_lock.h"

namespace kel::python {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(100);

// True when a signal handler raised, now or before; its exception is then
// kept in `raised`.
bool handler_raised(KeptException& raised) {
  // Lets a later checker report an exception that another one has already kept, without taking the
  // lock again.
  if (raised.is_set()) return true;
  CallbackLockScope lock;
  if (!lock.entered()) return false;
  // Python runs signal handlers only on its main thread, so on other threads this returns 0 and
  // the signal stays pending.
  if (PyErr_CheckSignals() == 0) return false;
  raised.keep_current();
  return true;
}

// True once the call `served` names was ended by Ctrl-C; a KeyboardInterrupt is then kept in
// `raised`.
bool served_call_ended(const CallInterruption* served, KeptException& raised) {
  if (served == nullptr || !served->is_set()) return false;
  CallbackLockScope lock;
  if (!lock.entered()) return false;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  raised.keep_current();
  return true;
}

// Wraps another runner and checks for signals after each run. It holds the kept exception by
// reference, so that object must outlive the runner.
class SignalCheckingRunner final : public multi::AgentRunnerFn {
 public:
  SignalCheckingRunner(multi::SharedAgentRunner inner, async::WatchSender<bool> stop,
                       KeptException& raised)
      : inner_(std::move(inner)), stop_(std::move(stop)), raised_(raised) {}

  async::Task<multi::AgentRunResult> run(const formats::AgentSpec& spec, const std::string& task,
                                         const engine::Runtime& runtime,
                                         multi::AgentMailbox& mailbox) override {
    multi::AgentRunResult result = co_await inner_->run(spec, task, runtime, mailbox);
    const bool raised = handler_raised(raised_);
    if (raised) stop_.send(true);
    // The finished run's result is returned even when a signal was found; the stop signal is what
    // ends further work.
    co_return result;
  }

 private:
  multi::SharedAgentRunner inner_;
  async::WatchSender<bool> stop_;
  KeptException& raised_;
};

}  // namespace

multi::SharedAgentRunner checking_signals_after_runs(multi::SharedAgentRunner inner,
                                                     async::WatchSender<bool> stop,
                                                     KeptException& raised) {
  return std::make_shared<SignalCheckingRunner>(std::move(inner), std::move(stop), raised);
}

std::function<bool()> keep_waiting_unless_signalled(KeptException& raised) {
  // Held by shared pointer because std::function may be copied, and all copies must share one time
  // of last check.
  auto last_check =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [&raised, last_check] {
    const auto now = std::chrono::steady_clock::now();
    // Keeps frequent polling cheap: a call 40 ms after the last check returns true without taking
    // the lock, one after 120 ms looks for signals.
    if (now - *last_check < kCheckInterval) return true;
    *last_check = now;
    return !handler_raised(raised);
  };
}

async::Task<void> watch_signals(async::WatchReceiver<bool> work_done,
                                async::WatchSender<bool>& stop, KeptException& raised) {
  while (true) {
    // An empty result means the interval passed with the work still going, so signals are checked
    // then. When the work ends first, the watch leaves without a last check, which is why
    // run_task_loop_function makes its own afterwards.
    const auto done = co_await async::timeout(kCheckInterval, work_done.changed());
    if (done) co_return;
    if (handler_raised(raised)) {
      stop.send(true);
      co_return;
    }
  }
}

// Finishes only once an interruption is kept, so it has to be awaited beside the work it guards
// and dropped when that work ends. A null `served` leaves only the handler check.
async::Task<void> signal_raised(KeptException& raised, const CallInterruption* served) {
  while (true) {
    co_await async::sleep(kCheckInterval);
    if (handler_raised(raised) || served_call_ended(served, raised)) co_return;
  }
}

}  // namespace kel::python
