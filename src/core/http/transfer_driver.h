// The seam between the HTTP client's tasks and the thread that drives libcurl.
//
// One process-wide driver thread, started on first use, owns a curl multi
// handle and runs every transfer on `curl_multi_poll`; tasks hand it work
// through a command queue and `curl_multi_wakeup`. This was chosen over
// curl's multi-socket interface on the runtime's descriptor waits because
// curl handles must stay on one thread, and the descriptor waits watch a
// duplicate of the descriptor per wait, which suits pipes better than the
// many short socket waits of a busy transfer. The one thread also gives every
// transfer the multi handle's connection and DNS caches and one shared TLS
// session cache.
//
// A `Transfer` is shared between its task and the driver. The driver fills in
// the response under `mutex` and wakes the registered waiter once per round of
// its loop, however much arrived in it (a small reply's head, body and end
// cost one wake-up); the driver is woken once per batch of commands, and
// reuses reset easy handles. The task waits
// with `TransferWait`, takes what arrived and may ask for more (`resume`) or
// give up (`cancel`). Only transfer_driver.cpp includes curl.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/context.h"
#include "core/async/task.h"
#include "core/http/http_client.h"

namespace kel::http::detail {

struct Transfer {
  Transfer(HttpRequest r, bool stream, std::string what)
      : request(std::move(r)), streaming(stream), description(std::move(what)) {}

  const HttpRequest request;
  const bool streaming;
  const std::string description;  // "<METHOD> <url>", secrets removed

  std::mutex mutex;
  bool headers_done = false;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;  // received and not yet taken
  bool finished = false;
  std::optional<std::string> error;  // set with `finished` when the transfer failed
  bool paused = false;               // the driver stopped reading: the buffer is full
  std::shared_ptr<async::detail::WakeNode> waiter;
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

// Waits until `ready` holds for the transfer.
inline async::Task<void> wait_until(Transfer& transfer, TransferWait::Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(transfer.mutex);
      if (ready(transfer)) co_return;
    }
    co_await TransferWait(transfer, ready);
  }
}

}  // namespace kel::http::detail
