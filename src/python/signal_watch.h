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
// `until_signal` does the same for any body the blocking entry runs, without
// the body's help: while the body waits, the handlers run every 100 ms, and
// when one raises the body is abandoned at once (its frame destroyed, which
// ends every transfer and releases every lock and leased key it holds; a
// download's partial file goes with it). The check starts only once the body
// first waits, so a body that never waits costs nothing more. A body that
// computes for long (a local generation, a proposal of built-in tools, a walk
// of grep_files) waits in the sense that counts here at its cancellation
// points (async::yield_now, async::yield_if_due, and the turns a join of many
// members gives), so it is abandoned at one of them. For a call nested in a callback of another
// call (`served`, see call_interruption.h), the same check also ends the body with a
// KeyboardInterrupt once that other call was ended by Ctrl-C.
//
// Thread safety: the `KeptException` is filled under the lock on the calling
// thread and raised there.
#pragma once

#include <coroutine>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/async/async.h"
#include "core/result.h"
#include "multi/agent_runner.h"
#include "python/call_interruption.h"
#include "python/errors.h"

namespace kel::python {

multi::SharedAgentRunner checking_signals_after_runs(multi::SharedAgentRunner inner,
                                                     async::WatchSender<bool> stop,
                                                     KeptException& raised);

std::function<bool()> keep_waiting_unless_signalled(KeptException& raised);

async::Task<void> watch_signals(async::WatchReceiver<bool> work_done,
                                async::WatchSender<bool>& stop, KeptException& raised);

// Completes once a signal handler has raised, or once `served` (when not null) is set (checked
// every 100 ms); the exception is in `raised`, a KeyboardInterrupt for the second.
async::Task<void> signal_raised(KeptException& raised, const CallInterruption* served);

struct Interrupted {};

namespace detail {

// The body and, once the body waits, `signal_raised` beside it on the awaiting task: the first
// to finish wins, and the other is abandoned when the awaiting task resumes.
template <class T>
class SignalRace {
 public:
  SignalRace(async::Task<T> body, KeptException& raised, const CallInterruption* served)
      : body_(std::move(body)), raised_(raised), served_(served) {}
  SignalRace(const SignalRace&) = delete;
  SignalRace& operator=(const SignalRace&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) {
    parent_ = parent;
    body_.set_done_hook(&body_done_);
    body_.resume();
    if (winner_) return false;
    watcher_ = signal_raised(raised_, served_);
    watcher_.set_done_hook(&watcher_done_);
    watcher_.resume();
    if (winner_) return false;
    suspended_ = true;
    return true;
  }
  // True when the body finished; its result is then in `body()`.
  bool await_resume() {
    const bool finished = winner_ == &body_done_;
    if (finished) {
      watcher_.reset();
    } else {
      body_.reset();
    }
    return finished;
  }
  async::Task<T>& body() { return body_; }

 private:
  struct Finished final : async::detail::DoneHook {
    explicit Finished(SignalRace* r) : race(r) {}
    SignalRace* race;
    std::coroutine_handle<> on_done() override { return race->finish(this); }
  };

  std::coroutine_handle<> finish(Finished* which) {
    if (winner_) return std::noop_coroutine();
    winner_ = which;
    return suspended_ ? parent_ : std::noop_coroutine();
  }

  async::Task<T> body_;
  async::Task<void> watcher_;
  KeptException& raised_;
  const CallInterruption* served_;
  Finished body_done_{this};
  Finished watcher_done_{this};
  Finished* winner_ = nullptr;
  std::coroutine_handle<> parent_;
  bool suspended_ = false;
};

}  // namespace detail

// The body's result, or Interrupted once a signal handler raised while it waited, or `served`
// was set (the body then abandoned, the exception kept in `raised`).
template <class T>
async::Task<Result<T, Interrupted>> until_signal(async::Task<T> body, KeptException& raised,
                                                 const CallInterruption* served = nullptr) {
  detail::SignalRace<T> race(std::move(body), raised, served);
  if (!co_await race) co_return Err(Interrupted{});
  if constexpr (std::is_void_v<T>) {
    race.body().take_result();
    co_return Result<void, Interrupted>{};
  } else {
    co_return race.body().take_result();
  }
}

}  // namespace kel::python
