// The seam between the HTTP client's tasks and libcurl.
//
// A few process-wide curl multi handles (one per worker thread, at most 16)
// run every transfer on the task runtime's own event loop, through curl's
// socket interface: curl names the sockets and the time-out it wants
// watched, the driver waits for them with the loop's reactor and timer, and
// whichever worker thread sees a socket ready hands it to curl. Each multi
// handle has its own lock, held for every use of it and of its transfers'
// handles, so handles move between threads but are never used by two at
// once, and transfers on different handles run curl on different threads at
// the same time. A transfer starts on the handle with the fewest transfers in
// progress (the first on a tie) and stays there: requests made one after
// another all go through the first handle and reuse its connections. Each
// handle keeps up to 64 idle connections, so that concurrent requests do not
// close and reopen them; DNS answers and TLS sessions are shared by all.
//
// The aim is that a request costs no thread hand-off besides the server's
// reply: the task that starts a transfer sends it on its own thread, and the
// worker that reads the reply runs the woken task once its handler returns
// (`WakeOnThisThread`). With a single multi handle, 32 requests at once
// queued behind its lock and, with curl's default cache size, reopened a
// connection every 30 requests or so.
//
// A `Transfer` is shared between its task and the driver. The driver fills in
// the response under `mutex` and wakes the registered waiter once per step
// (one socket event, a timer, a command), however much arrived in it: a small
// reply's head, body and end cost one wake-up. Easy handles are reused: one
// whose last transfer was a POST of a text body keeps its options for the
// next such POST, which sets only those that differ per request, and its
// header list, sent again when it holds the same lines; any other is reset.
// The idle and total limits are checked when the handle's timer fires; it is
// armed for the soonest deadline a transfer starts (a deadline otherwise only
// moves later, which only makes the timer fire early). The task waits with
// `TransferWait`, takes what arrived and may ask for more
// (`resume`) or give up (`cancel`). Only transfer_driver.cpp includes curl.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/context.h"
#include "core/async/task.h"
#include "core/http/http_request.h"

namespace kel::http::detail {

struct Transfer {
  Transfer(HttpRequest&& r, bool stream) : request(std::move(r)), streaming(stream) {}

  const HttpRequest request;
  const bool streaming;
  std::size_t driver = 0;  // the multi handle that runs it, chosen by `start_transfer`

  std::mutex mutex;
  bool headers_done = false;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;  // received and not yet taken
  bool finished = false;
  std::optional<std::string> error;  // set with `finished` when the transfer failed
  bool paused = false;               // the driver stopped reading: the buffer is full
  std::shared_ptr<async::detail::WakeNode> waiter;
  int caller_wake = -1;  // while its task waits on its own thread: the eventfd that tells it
  bool caller_signalled = false;  // `caller_wake` was written during the wait
};

// Hands the transfer to the driver; its outcome arrives in the transfer.
void start_transfer(const std::shared_ptr<Transfer>& transfer);
// Continues a transfer that paused because its buffer was full.
void resume_transfer(const std::shared_ptr<Transfer>& transfer);
// Ends a transfer that is no longer wanted and closes its connection.
void cancel_transfer(const std::shared_ptr<Transfer>& transfer);

// Suspends the task until the driver next changes the transfer, or not at all
// when `ready` already holds (checked under its mutex); a woken task checks
// again, since the change may not be the one it waits for. Abandoning the
// wait deregisters it.
class [[nodiscard]] TransferWait {
 public:
  using Ready = bool (*)(const Transfer&);
  TransferWait(Transfer& transfer, Ready ready) : transfer_(transfer), ready_(ready) {}
  TransferWait(const TransferWait&) = delete;
  TransferWait& operator=(const TransferWait&) = delete;
  ~TransferWait() {
    if (!node_) return;
    {
      std::lock_guard lock(transfer_.mutex);
      if (transfer_.waiter == node_) transfer_.waiter.reset();
    }
    node_->cancelled = true;
  }
  bool await_ready() {
    std::lock_guard lock(transfer_.mutex);
    return ready_(transfer_);
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(transfer_.mutex);
    if (ready_(transfer_)) return false;
    node_ = async::detail::resume_node(handle);
    transfer_.waiter = node_;
    return true;
  }
  void await_resume() const noexcept {}

 private:
  Transfer& transfer_;
  Ready ready_;
  std::shared_ptr<async::detail::WakeNode> node_;
};

// Waits for the transfer on the calling thread, blocking it for at most a millisecond while it
// polls the transfer's own sockets, until `ready` holds: done only for the one transfer in
// progress, and given up (false) when the time is up, a job arrives for the calling task or the
// transfer needs the loop. A request with a quick answer and the loop to itself so costs no
// thread hand-off and no wake-up of another worker, as a blocking client's would. `ready` is
// checked first, and every condition waited for stays true once it holds.
bool wait_on_caller(Transfer& transfer, TransferWait::Ready ready);

// Waits until `ready` holds for the transfer, once `wait_on_caller` gave up: a task whose
// transfer is ready by then takes no coroutine frame for the wait.
inline async::Task<void> wait_until(Transfer& transfer, TransferWait::Ready ready) {
  do {
    co_await TransferWait(transfer, ready);
  } while (!wait_on_caller(transfer, ready));
}

}  // namespace kel::http::detail
