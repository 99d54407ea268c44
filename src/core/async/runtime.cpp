// The process runtime: an Asio io_context run by the worker threads (which
// also serves the timers), the per-task contexts and the blocking pool.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/fd_wait.h"
#include "core/async/runtime.h"
#include "core/async/runtime_internal.h"

namespace asio = boost::asio;

namespace kel::async::detail {
namespace {

constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdleLimit = std::chrono::seconds(10);
// Jobs one worker runs for a task before it lets other tasks have the thread.
constexpr int kJobsPerTurn = 64;

// Grows up to kMaxBlockingThreads threads on demand; idle threads exit after
// kBlockingIdleLimit.
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { serve(); }).detach();
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, kBlockingIdleLimit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    // Asio opens its reactor's descriptors (epoll, eventfd, timerfd) with the first timer or
    // descriptor service. Both services are made here, so that the runtime holds all its
    // descriptors once it is built and a failure to open them is reported by `ensure_runtime`
    // instead of thrown from the first wait.
    asio::steady_timer timers(io_);
    asio::posix::stream_descriptor descriptors(io_);
    std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        DrivingScope driving;
        io_.run();
      });
    }
  }
  asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

std::mutex g_runtime_mutex;
Runtime* g_runtime = nullptr;  // built once, never destroyed: it lives until the process ends

Runtime& runtime() {
  // Callers reach this only after ensure_runtime succeeded.
  std::lock_guard lock(g_runtime_mutex);
  return *g_runtime;
}

// A context driven by the thread that called block_on.
class ThreadContext final : public TaskContext {
 public:
  void schedule(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  void close() override {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  void run_until(const bool& done) {
    CurrentContextScope current(shared_from_this());
    while (!done) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

// A context whose jobs run on the worker threads, one worker at a time.
class WorkerContext final : public TaskContext {
 public:
  explicit WorkerContext(asio::io_context& io) : io_(io) {}
  void schedule(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    jobs_.push_back(std::move(job));
    if (active_) return;
    active_ = true;
    asio::post(io_, [self = shared_from_this()] { static_cast<WorkerContext&>(*self).run_turn(); });
  }
  void close() override {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }

 private:
  void run_turn() {
    CurrentContextScope current(shared_from_this());
    for (int i = 0; i < kJobsPerTurn; ++i) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          active_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    asio::post(io_, [self = shared_from_this()] { static_cast<WorkerContext&>(*self).run_turn(); });
  }

  asio::io_context& io_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool active_ = false;
  bool closed_ = false;
};

}  // namespace

// Started and cancelled only by its owner (a sleep or a time-out), whose calls its task's
// context already serialises; the completion handler never touches it. So the owner arms and
// cancels it in place, on its own thread, with no strand and no hand-off to a worker.
class Timer {
 public:
  explicit Timer(asio::io_context& io) : timer_(io) {}
  asio::steady_timer timer_;
};

class FdWatch {
 public:
  explicit FdWatch(asio::io_context& io) : strand_(asio::make_strand(io)), descriptor_(strand_) {}
  asio::strand<asio::io_context::executor_type> strand_;
  asio::posix::stream_descriptor descriptor_;  // owns a duplicate of the caller's descriptor
};

Status ensure_runtime() {
  std::lock_guard lock(g_runtime_mutex);
  if (g_runtime != nullptr) return {};
  try {
    g_runtime = new Runtime();
  } catch (const std::exception& e) {
    return Err(std::string("cannot build the task runtime: ") + e.what());
  }
  return {};
}

void drive_on_this_thread(std::function<void()> start, const bool& done) {
  DrivingScope driving;
  auto ctx = std::make_shared<ThreadContext>();
  ctx->schedule(std::move(start));
  ctx->run_until(done);
  ctx->close();
}

void start_on_workers(std::function<void()> start) {
  auto ctx = std::make_shared<WorkerContext>(runtime().io());
  ctx->schedule(std::move(start));
}

void run_on_blocking_pool(std::function<void()> job) {
  if (!ensure_runtime()) {
    job();  // no pool can be built: run on the caller rather than never
    return;
  }
  runtime().blocking().submit(std::move(job));
}

std::shared_ptr<Timer> start_timer(std::chrono::nanoseconds delay, std::shared_ptr<WakeNode> node) {
  if (!ensure_runtime()) {
    wake(node);
    return nullptr;
  }
  // Far-off deadlines are clamped so that the clock arithmetic cannot overflow.
  delay = std::min<std::chrono::nanoseconds>(delay, std::chrono::hours(24 * 365 * 100));
  auto timer = std::make_shared<Timer>(runtime().io());
  timer->timer_.expires_after(delay);
  timer->timer_.async_wait([timer, node = std::move(node)](const boost::system::error_code& ec) {
    if (!ec) wake(node);
  });
  return timer;
}

void cancel_timer(const std::shared_ptr<Timer>& timer) {
  if (!timer) return;
  timer->timer_.cancel();
}

std::shared_ptr<FdWatch> start_fd_watch(int fd, FdInterest interest, std::shared_ptr<WakeNode> node,
                                        std::shared_ptr<Status> outcome) {
  auto fail = [&](std::string message) {
    *outcome = Err(std::move(message));
    wake(node);
    return nullptr;
  };
  if (auto built = ensure_runtime(); !built) return fail(built.error());
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(std::string("cannot watch descriptor: ") + std::strerror(errno));
  auto watch = std::make_shared<FdWatch>(runtime().io());
  boost::system::error_code ec;
  watch->descriptor_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return fail("cannot watch descriptor: " + ec.message());
  }
  const auto kind = interest == FdInterest::read ? asio::posix::descriptor_base::wait_read
                                                 : asio::posix::descriptor_base::wait_write;
  asio::post(watch->strand_, [watch, kind, node = std::move(node), outcome = std::move(outcome)] {
    watch->descriptor_.async_wait(
        kind, asio::bind_executor(watch->strand_,
                                  [watch, node, outcome](const boost::system::error_code& ec) {
                                    if (ec == asio::error::operation_aborted) return;
                                    if (ec)
                                      *outcome = Err("descriptor wait failed: " + ec.message());
                                    wake(node);
                                  }));
  });
  return watch;
}

void cancel_fd_watch(const std::shared_ptr<FdWatch>& watch) {
  if (!watch) return;
  asio::post(watch->strand_, [watch] { watch->descriptor_.cancel(); });
}

}  // namespace kel::async::detail
