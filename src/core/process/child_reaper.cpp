/*
 * Collects the exit statuses of children handed to it on one background thread. A caller's thread
 * puts the pid and pidfd in a mutex-guarded list and writes to an eventfd. The loop sleeps in poll
 * on that eventfd and on the pidfd of each child it holds; it wakes to take the list over, and
 * reaps a child once its pidfd is ready. The loop's own list is touched by that thread alone, so
 * the mutex covers just the hand-over.
 */
#include "core/process/child_reaper.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/per_process.h"

namespace kel::process::detail {

namespace {

struct Adopted {
  pid_t pid;
  int pidfd;
};

void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// True when the child was collected (or is no longer ours to collect).
bool try_reap(pid_t pid) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    // A failure other than EINTR, such as ECHILD for a status already collected, counts as done,
    // so the loop closes the pidfd and drops the child.
    if (errno != EINTR) return true;
  }
}

class Reaper {
 public:
  // Null when no reaper thread can be started. A forked child starts its own: the parent's
  // thread is not in it, and the parent's children are not the child's to reap.
  static Reaper* instance() {
    static core::PerProcess<Reaper> reaper;
    return reaper.get(start);
  }

  void adopt(Adopted child) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(child);
    }
    const std::uint64_t one = 1;
    while (::write(wakeup_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  explicit Reaper(int wakeup) : wakeup_(wakeup) {}

  static Reaper* start() {
    const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0) return nullptr;
    auto* reaper = new Reaper(wakeup);  // lives until the process ends
    try {
      std::thread([reaper] { reaper->loop(); }).detach();
    } catch (const std::system_error&) {
      ::close(wakeup);
      delete reaper;
      return nullptr;
    }
    return reaper;
  }

  void take_incoming(std::vector<Adopted>& children) {
    // The counter is read before the list is taken. An adoption that lands after the read leaves
    // the counter above zero, so the next poll returns at once and no child is missed.
    std::uint64_t count = 0;
    (void)!::read(wakeup_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    children.insert(children.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
  }

  void loop() {
    std::vector<Adopted> children;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wakeup_, POLLIN, 0});
      for (const auto& child : children) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      std::vector<Adopted> running;
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (fds[i + 1].revents == 0 || !try_reap(children[i].pid)) {
          running.push_back(children[i]);
          continue;
        }
        ::close(children[i].pidfd);
      }
      children.swap(running);
      // New children join last: entry i + 1 of `fds` belongs to entry i of `children`, and
      // appending earlier would break that pairing.
      if (fds[0].revents != 0) take_incoming(children);
    }
  }

  int wakeup_;
  std::mutex mutex_;
  std::vector<Adopted> incoming_;
};

}  // namespace

void reap_in_background(pid_t pid, int pidfd) {
  if (Reaper* reaper = Reaper::instance()) {
    reaper->adopt(Adopted{pid, pidfd});
    return;
  }
  reap_now(pid);
  ::close(pidfd);
}

}  // namespace kel::process::detail
