// Waiting for a file descriptor to become readable or writable.
//
// `co_await wait_readable(fd)` suspends the task (never its thread) until the
// descriptor is ready for reading (or has an error or hang-up pending, which
// the following read will report), then yields success; a descriptor the
// runtime cannot watch yields the error. The descriptor is not owned: the
// watch works on a duplicate, so several waits on one descriptor (a read and
// a write wait, say) may run at once. Abandoning the wait cancels it.
// Thread safety: used from inside tasks only.
#pragma once

#include <coroutine>
#include <memory>
#include <string>

#include "core/async/context.h"
#include "core/result.h"

namespace kel::async {

namespace detail {
class FdWatch;
enum class FdInterest { read, write };
std::shared_ptr<FdWatch> start_fd_watch(int fd, FdInterest interest, std::shared_ptr<WakeNode> node,
                                        std::shared_ptr<Status> outcome);
void cancel_fd_watch(const std::shared_ptr<FdWatch>& watch);
}  // namespace detail

class [[nodiscard]] FdWait {
 public:
  FdWait(int fd, detail::FdInterest interest) : fd_(fd), interest_(interest) {}
  FdWait(const FdWait&) = delete;
  FdWait& operator=(const FdWait&) = delete;
  ~FdWait() {
    if (!node_) return;
    node_->cancelled = true;
    detail::cancel_fd_watch(watch_);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    node_ = detail::resume_node(handle);
    watch_ = detail::start_fd_watch(fd_, interest_, node_, outcome_);
  }
  Status await_resume() { return std::move(*outcome_); }

 private:
  int fd_;
  detail::FdInterest interest_;
  std::shared_ptr<Status> outcome_ = std::make_shared<Status>();
  std::shared_ptr<detail::WakeNode> node_;
  std::shared_ptr<detail::FdWatch> watch_;
};

inline FdWait wait_readable(int fd) {
  return FdWait(fd, detail::FdInterest::read);
}
inline FdWait wait_writable(int fd) {
  return FdWait(fd, detail::FdInterest::write);
}

}  // namespace kel::async
