// The process runtime: an Asio io_context run by the worker threads (which
// also serves the timers), the per-task contexts with the queue in which
// they wait for a worker, and the blocking pool.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/event_loop.h"
#include "core/async/fd_wait.h"
#include "core/async/runtime.h"
#include "core/async/runtime_internal.h"
#include "core/cpu_pause.h"
#include "core/per_process.h"

namespace asio = boost::asio;

namespace kel::async::detail {

using Clock = std::chrono::steady_clock;

// One sleep or time-out waiting in the runtime's timer queue. Started and cancelled only by its
// owner, whose calls its task's context already serialises; the fields are the queue's, under
// its lock.
class Timer {
 public:
  explicit Timer(std::shared_ptr<WakeNode> n) : node(std::move(n)) {}
  std::shared_ptr<WakeNode> node;
  std::multimap<Clock::time_point, std::shared_ptr<Timer>>::iterator entry;
  bool queued = false;
};

namespace {

constexpr std::size_t kMaxBlockingThreads = 512;
// Workers even with fewer processors: a job may block its thread for a while
// (a poll, a wait for the interpreter lock), and other contexts still need one.
constexpr std::size_t kMinWorkers = 4;
constexpr auto kBlockingIdleLimit = std::chrono::seconds(10);
// Jobs one worker runs for a task before it lets other tasks have the thread.
constexpr int kJobsPerTurn = 64;

// Set by WakeOnThisThread: a drain posted now runs on this thread after its current handler.
thread_local bool t_wake_on_this_thread = false;

class WorkerContext;
// On a blocking-pool thread while it runs a job: where the worker context that the job's
// delivery woke waits for this thread (see ResumeHereScope), and whether a delivery is under way.
thread_local std::shared_ptr<WorkerContext>* t_resume_slot = nullptr;
thread_local bool t_resume_here = false;

// Runs a pool job, then the turn of the worker context its delivery woke, if any.
void run_pool_job(std::function<void()>& job);

// The processors this process may run on: its affinity mask, which taskset and
// container cpusets narrow, rather than all the machine has; at least 1.
std::size_t usable_processors() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A thread that ran out of work watches `flag` (set by whoever hands it more)
// for up to `window` before it sleeps, where the process has several
// processors; with one, a watching thread would only hold up the one it
// waits for, and it does not watch.
void watch_for(const std::atomic<bool>& flag, std::chrono::microseconds window) {
  static const bool several = usable_processors() > 1;
  if (!several) return;
  const auto give_up = Clock::now() + window;
  while (!flag.load(std::memory_order_acquire) && Clock::now() < give_up) core::pause_briefly();
}

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// Runs blocking jobs on threads of its own, at most kMaxBlockingThreads;
// idle threads exit after kBlockingIdleLimit.
//
// A job that finds no idle thread gets a new one while the pool has fewer
// than kPromptThreads: most jobs are callbacks into Python, which take turns
// at the interpreter lock, and more threads than that would only hand the
// lock and the processors from one to the next (1,000 trivial agent
// callbacks took three times as long on fifteen threads as on two). Beyond
// it, jobs wait for a thread to come free, and a watch sees that they make
// progress: for every kStallCheck in which jobs waited with no thread free
// and none was taken (the threads are blocked: callbacks sleeping, waiting
// on each other or on work that needs the pool), it starts a quarter more
// threads (one at least), up to the hard limit. So jobs that wait for one
// another never wait for ever, and a short false alarm on a loaded machine
// adds few threads.
//
// One idle thread at a time watches for the next job for kPoolSpinWindow
// before it sleeps, so that a task handing the pool one job after another (a
// proposal's tool calls) does not pay a thread's wake-up for each; a job
// that the watching thread will take wakes no other.
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    bool wake_watch = false;
    bool wake_thread = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      waiting_.store(true, std::memory_order_release);
      // A thread watching for jobs takes this one without being woken.
      wake_thread = jobs_.size() > watchers_;
      if (unserved_locked()) {
        if (threads_ < kPromptThreads) {
          start_thread_locked();
        } else {
          wake_watch = watch_sleeping_;
          if (!watch_started_) start_watch_locked();
        }
      }
    }
    if (wake_thread) ready_.notify_one();
    if (wake_watch) stalled_.notify_one();
  }

 private:
  static constexpr std::size_t kPromptThreads = 2;
  static constexpr auto kPoolSpinWindow = std::chrono::microseconds(50);
  static constexpr auto kStallCheck = std::chrono::milliseconds(10);

  // Jobs wait that no idle or starting thread will take.
  bool unserved_locked() const { return jobs_.size() > idle_ + starting_; }

  void start_thread_locked() {
    ++threads_;
    ++starting_;
    std::thread([this] { serve(); }).detach();
  }

  void start_watch_locked() {
    watch_started_ = true;
    std::thread([this] { watch_for_stalls(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      const bool got = !jobs_.empty() || watch_for_job(lock) ||
                       ready_.wait_for(lock, kBlockingIdleLimit, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++taken_;
      waiting_.store(!jobs_.empty(), std::memory_order_relaxed);
      lock.unlock();
      run_pool_job(job);
      lock.lock();
    }
    --threads_;
  }

  // Watches for a job with the lock released, unless another thread
  // watches already; whether one waits once the lock is held again.
  bool watch_for_job(std::unique_lock<std::mutex>& lock) {
    if (watchers_ > 0) return false;
    ++watchers_;
    lock.unlock();
    watch_for(waiting_, kPoolSpinWindow);
    lock.lock();
    --watchers_;
    return !jobs_.empty();
  }

  // The stall watch's thread, started with the first job that waited beyond
  // kPromptThreads and kept until the process ends.
  void watch_for_stalls() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!unserved_locked()) {
        watch_sleeping_ = true;
        stalled_.wait(lock, [this] { return unserved_locked(); });
        watch_sleeping_ = false;
      }
      const std::uint64_t seen = taken_;
      stalled_.wait_for(lock, kStallCheck, [&] { return taken_ != seen || !unserved_locked(); });
      if (taken_ != seen) continue;
      for (std::size_t more = std::max<std::size_t>(1, threads_ / 4);
           more > 0 && unserved_locked() && threads_ < kMaxBlockingThreads; --more)
        start_thread_locked();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable stalled_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> waiting_{false};  // !jobs_.empty(), for the watching threads
  bool watch_started_ = false;
  bool watch_sleeping_ = false;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t watchers_ = 0;  // idle threads watching for a job (at most one), not asleep
  std::size_t starting_ = 0;  // started threads that have not yet begun to serve
  std::uint64_t taken_ =
      0;  // jobs taken so far, for the stall watch  // jobs taken so far, for the stall watch
};

// The worker contexts that have jobs waiting, in the order they became ready,
// and the rule by which a push wakes a worker for them.
//
// A worker serves the queue in a drain handler: it takes a context, runs a
// turn of it and takes the next. When it finds the queue empty it stays
// awake as the queue's searcher for up to kSearchWindow, watching for a
// push, before it gives its thread back to Asio; at most one worker
// searches at a time (the others give their threads back at once), and
// none where the process has one processor only. A push posts a drain
// handler, which wakes a sleeping worker, only when no worker searches and
// no drain handler waits in the io_context already: so a burst of spawns
// from one thread is taken by the searcher and costs that thread a few
// wake-ups, not one each. A handler that takes a context while
// others still wait, with none searching or posted, posts the next, so
// idle workers join one after another as long as the queue is not empty,
// and a turn that blocks its thread holds back no other context. A drain
// handler gives its thread back to Asio (timers, descriptor waits) after
// kTurnsPerDrain turns, posting a handler for what still waits.
//
// No context is left waiting with no worker to take it. The queue,
// `drain_posted_` and `searching_` are read and changed only together,
// under `mutex_`, and a push that posts nothing finds one of the two set:
// - `drain_posted_`: a drain handler waits in the io_context, which the
//   workers run until the process ends; it clears the flag and then looks
//   at the queue under the lock, so it sees the push.
// - `searching_`: the searcher clears the flag under the lock only in the
//   same hold in which it looks at the queue; a push made before that hold
//   is seen, and one made after it finds the flag cleared (or set by a new
//   searcher, which looks in turn) and posts.
// The searcher's watching of `waiting_` outside the lock only shortens its
// wait; it is not what makes it see a push.
class ReadyQueue {
 public:
  // With one processor a searcher would only hold up the thread it waits
  // for: there it does not watch (see watch_for).
  explicit ReadyQueue(asio::io_context& io) : io_(io) {}
  void push(std::shared_ptr<WorkerContext> ctx) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(ctx));
      waiting_.store(true, std::memory_order_release);
      if (!claim_post_locked()) return;
    }
    post_drain();
  }

 private:
  static constexpr int kTurnsPerDrain = 64;
  // How long a worker that ran out of contexts watches for a push: longer
  // than a spawning thread takes between two spawns, far shorter than the
  // wake-up of a sleeping worker costs that thread.
  static constexpr auto kSearchWindow = std::chrono::microseconds(50);

  // Whether the caller must post a drain handler: contexts wait, and no
  // worker is bound to look at the queue otherwise.
  bool claim_post_locked() {
    if (ready_.empty() || drain_posted_ || searching_) return false;
    drain_posted_ = true;
    return true;
  }
  void post_drain() {
    // Asio runs a deferred handler on the posting worker once its current one returns, and
    // wakes no other thread for it.
    if (t_wake_on_this_thread) {
      asio::defer(io_, [this] { drain(); });
    } else {
      asio::post(io_, [this] { drain(); });
    }
  }
  void drain();
  std::shared_ptr<WorkerContext> take_next();
  std::shared_ptr<WorkerContext> pop_front_locked(std::unique_lock<std::mutex>& lock);

  asio::io_context& io_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<WorkerContext>> ready_;
  std::atomic<bool> waiting_{false};  // !ready_.empty(), for the searcher to watch
  bool drain_posted_ = false;
  bool searching_ = false;
};

// The jobs of one context, first in first out. Unlike a deque it allocates
// nothing until the first job arrives (a spawned task often runs one or two),
// and it reuses its room once drained. The jobs already taken are dropped
// from the front once they are half of the room, so a queue that never
// drains stays bounded by twice its longest length.
class JobQueue {
 public:
  bool empty() const { return head_ == jobs_.size(); }
  void push(std::function<void()> job) { jobs_.push_back(std::move(job)); }
  std::function<void()> pop() {
    std::function<void()> job = std::move(jobs_[head_++]);
    if (empty()) {
      clear();
    } else if (head_ >= kCompactAfter && 2 * head_ >= jobs_.size()) {
      jobs_.erase(jobs_.begin(), jobs_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return job;
  }
  void clear() {
    jobs_.clear();
    head_ = 0;
  }
  void swap(JobQueue& other) noexcept {
    jobs_.swap(other.jobs_);
    std::swap(head_, other.head_);
  }

 private:
  static constexpr std::size_t kCompactAfter = 32;
  std::vector<std::function<void()>> jobs_;
  std::size_t head_ = 0;
};

// What both kinds of context share: their lock, and the eventfd of a job of theirs that blocks
// its thread (see TaskContext::interrupt_with).
class LockedContext : public TaskContext {
 public:
  bool interrupt_with(int fd) override {
    std::lock_guard lock(mutex_);
    if (has_jobs_locked()) return false;
    interrupt_fd_ = fd;
    return true;
  }
  void stop_interrupting() override {
    std::lock_guard lock(mutex_);
    interrupt_fd_ = -1;
  }

 protected:
  virtual bool has_jobs_locked() const = 0;

  std::mutex mutex_;
  int interrupt_fd_ = -1;  // set only while a job of this context runs
};

// A context whose jobs run on the worker threads, one worker at a time.
class WorkerContext final : public LockedContext {
 public:
  explicit WorkerContext(ReadyQueue& ready) : ready_(ready) {}
  void schedule(std::function<void()> job) override {
    bool queue = false;
    int interrupt = -1;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      jobs_.push(std::move(job));
      if (active_) {
        interrupt = interrupt_fd_;
      } else {
        queue = active_ = true;
      }
    }
    if (queue) {
      auto self = std::static_pointer_cast<WorkerContext>(shared_from_this());
      if (t_resume_here && t_resume_slot != nullptr && !*t_resume_slot) {
        *t_resume_slot = std::move(self);
      } else {
        ready_.push(std::move(self));
      }
    } else if (interrupt >= 0) {
      signal_eventfd(interrupt);
    }
  }
  void close() override {
    JobQueue dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  bool has_jobs_locked() const override { return !jobs_.empty(); }
  // A context made ready (active, with jobs) that was to run on a pool thread.
  void queue_on_workers() {
    ready_.push(std::static_pointer_cast<WorkerContext>(shared_from_this()));
  }

  // Runs up to kJobsPerTurn jobs; a context with jobs left queues again.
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
        job = jobs_.pop();
      }
      begin_job();
      job();
    }
    ready_.push(std::static_pointer_cast<WorkerContext>(shared_from_this()));
  }

 private:
  ReadyQueue& ready_;
  JobQueue jobs_;
  bool active_ = false;
  bool closed_ = false;
};

void run_pool_job(std::function<void()>& job) {
  std::shared_ptr<WorkerContext> resumed;
  t_resume_slot = &resumed;
  job();
  while (resumed) {
    std::shared_ptr<WorkerContext> next = std::move(resumed);
    ResumeHereScope resume_here;
    next->run_turn();
  }
  t_resume_slot = nullptr;
}

// Hands the task left to go on on this thread to the workers.
void hand_resumed_to_workers() {
  if (t_resume_slot == nullptr || !*t_resume_slot) return;
  std::shared_ptr<WorkerContext> waiting = std::move(*t_resume_slot);
  waiting->queue_on_workers();
}

void ReadyQueue::drain() {
  {
    std::lock_guard lock(mutex_);
    drain_posted_ = false;
  }
  for (int turn = 0; turn < kTurnsPerDrain; ++turn) {
    std::shared_ptr<WorkerContext> next = take_next();
    if (!next) return;
    next->run_turn();
  }
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    post = claim_post_locked();
  }
  if (post) post_drain();
}

// The next waiting context, searching for one when none waits; null when
// none came (or another worker searches).
std::shared_ptr<WorkerContext> ReadyQueue::take_next() {
  std::unique_lock lock(mutex_);
  if (!ready_.empty()) return pop_front_locked(lock);
  if (searching_) return nullptr;
  searching_ = true;
  lock.unlock();
  watch_for(waiting_, kSearchWindow);
  lock.lock();
  searching_ = false;
  if (ready_.empty()) return nullptr;
  return pop_front_locked(lock);
}

// Takes the first context, and posts a drain handler for the rest when no
// other worker will look at them. Releases the lock.
std::shared_ptr<WorkerContext> ReadyQueue::pop_front_locked(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<WorkerContext> next = std::move(ready_.front());
  ready_.pop_front();
  waiting_.store(!ready_.empty(), std::memory_order_relaxed);
  const bool post = claim_post_locked();
  lock.unlock();
  if (post) post_drain();
  return next;
}

// Every sleep and time-out of the runtime, on one Asio timer. Most time-outs end long before
// they are due (a request's deadline, say), and cancelling an Asio timer hands its aborted
// handler to a worker, waking one: here a cancel only drops the entry. The Asio timer is armed
// for the soonest entry it was told of; an entry dropped meanwhile only makes it fire early, and
// each time it fires it wakes what is due and is armed for the next entry.
class TimerQueue {
 public:
  explicit TimerQueue(asio::io_context& io) : timer_(io) {}

  void add(const std::shared_ptr<Timer>& timer, Clock::time_point due) {
    std::lock_guard lock(mutex_);
    timer->entry = entries_.emplace(due, timer);
    timer->queued = true;
    if (!armed_ || due < *armed_) arm(due);
  }
  void remove(Timer& timer) {
    std::lock_guard lock(mutex_);
    if (!timer.queued) return;
    timer.queued = false;
    entries_.erase(timer.entry);  // drops the queue's reference last
  }

 private:
  void arm(Clock::time_point due) {
    armed_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) fire();
    });
  }
  void fire() {
    std::vector<std::shared_ptr<WakeNode>> due;
    {
      std::lock_guard lock(mutex_);
      armed_.reset();
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto& timer = *entries_.begin()->second;
        timer.queued = false;
        due.push_back(timer.node);
        entries_.erase(entries_.begin());
      }
      if (!entries_.empty()) arm(entries_.begin()->first);
    }
    for (const auto& node : due) wake(node);
  }

  std::mutex mutex_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer>> entries_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;  // when the Asio timer fires, while it is armed
};

class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), ready_(io_), timers_(io_) {
    // Asio opens its reactor's descriptors (epoll, eventfd, timerfd) with the first timer or
    // descriptor service. Both services are made here, so that the runtime holds all its
    // descriptors once it is built and a failure to open them is reported by `ensure_runtime`
    // instead of thrown from the first wait.
    asio::steady_timer timers(io_);
    asio::posix::stream_descriptor descriptors(io_);
    const std::size_t workers = worker_count();
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        WorkerThreadScope worker;
        DrivingScope driving;
        io_.run();
      });
    }
  }
  asio::io_context& io() { return io_; }
  ReadyQueue& ready() { return ready_; }
  BlockingPool& blocking() { return blocking_; }
  TimerQueue& timers() { return timers_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  ReadyQueue ready_;
  TimerQueue timers_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// Built once per process, never destroyed: it lives until the process ends. A child made by
// fork() builds its own on first use (the parent's threads are not in it).
core::PerProcess<Runtime> g_runtime;

Runtime& runtime() {
  // Callers reach this only after ensure_runtime succeeded.
  return *g_runtime.existing();
}

// A context driven by the thread that called block_on.
class ThreadContext final : public LockedContext {
 public:
  void schedule(std::function<void()> job) override {
    int interrupt = -1;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      jobs_.push_back(std::move(job));
      queued_.store(true, std::memory_order_release);
      interrupt = interrupt_fd_;
    }
    if (interrupt >= 0) return signal_eventfd(interrupt);
    ready_.notify_one();
  }
  void close() override {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  bool has_jobs_locked() const override { return !jobs_.empty(); }
  // Runs jobs until `done`; between jobs it watches for the next one for
  // kWakeWindow before it sleeps, so that work handed to another thread
  // which answers quickly (a callback on the blocking pool) wakes it without
  // a sleep and a wake-up.
  void run_until(const bool& done) {
    CurrentContextScope current(shared_from_this());
    while (!done) {
      watch_for(queued_, kWakeWindow);
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(!jobs_.empty(), std::memory_order_relaxed);
      lock.unlock();
      begin_job();
      job();
    }
  }

 private:
  static constexpr auto kWakeWindow = std::chrono::microseconds(50);

  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> queued_{false};  // !jobs_.empty(), for the watch
  bool closed_ = false;
};

}  // namespace

class FdWatch {
 public:
  explicit FdWatch(asio::io_context& io) : strand_(asio::make_strand(io)), descriptor_(strand_) {}
  asio::strand<asio::io_context::executor_type> strand_;
  asio::posix::stream_descriptor descriptor_;  // owns a duplicate of the caller's descriptor
};

std::size_t worker_count() {
  return std::max(usable_processors(), kMinWorkers);
}

Status ensure_runtime() {
  try {
    g_runtime.get([] { return new Runtime(); });
  } catch (const std::exception& e) {
    return Err(std::string("cannot build the task runtime: ") + e.what());
  }
  return {};
}

asio::io_context* event_loop() {
  if (!ensure_runtime()) return nullptr;
  return &runtime().io();
}

WakeOnThisThread::WakeOnThisThread() : previous_(std::exchange(t_wake_on_this_thread, true)) {}
WakeOnThisThread::~WakeOnThisThread() {
  t_wake_on_this_thread = previous_;
}

ResumeHereScope::ResumeHereScope() : previous_(std::exchange(t_resume_here, true)) {}
ResumeHereScope::~ResumeHereScope() {
  t_resume_here = previous_;
}

ReentryScope::ReentryScope() : resume_here_(std::exchange(t_resume_here, false)) {
  hand_resumed_to_workers();
}
ReentryScope::~ReentryScope() {
  t_resume_here = resume_here_;
}

void drive_on_this_thread(std::function<void()> start, const bool& done) {
  DrivingScope driving;
  auto ctx = std::make_shared<ThreadContext>();
  ctx->schedule(std::move(start));
  ctx->run_until(done);
  ctx->close();
}

void start_on_workers(std::function<void()> start) {
  auto ctx = std::make_shared<WorkerContext>(runtime().ready());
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
  auto timer = std::make_shared<Timer>(std::move(node));
  runtime().timers().add(timer, Clock::now() + delay);
  return timer;
}

void cancel_timer(const std::shared_ptr<Timer>& timer) {
  if (!timer) return;
  runtime().timers().remove(*timer);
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
