#include "core/turn_combiner.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include "core/cpu_pause.h"
#include "core/thread_exit_unwind.h"

namespace kel::core {

namespace {

// `running` is set by or-ing it into `queued` (0), keeping kSleeping.
enum JobState : std::uint32_t { queued = 0, running = 1, done, refused, promoted };
// Set in a job's state word while its thread sleeps on it.
constexpr std::uint32_t kSleeping = 0x100;
// The state word is slept on as the futex word it wraps.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t state_of(const std::atomic<std::uint32_t>& word) {
  return word.load(std::memory_order_acquire) & ~kSleeping;
}

// Sleeps while `word` holds `state` (marked sleeping), for at most
// `timeout`; may return earlier for no reason.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t state,
              std::chrono::nanoseconds timeout) {
  std::uint32_t expected = state;
  if (!word.compare_exchange_strong(expected, state | kSleeping, std::memory_order_relaxed) &&
      expected != (state | kSleeping))
    return;
  const timespec limit{static_cast<time_t>(timeout.count() / 1'000'000'000),
                       static_cast<long>(timeout.count() % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, state | kSleeping,
          &limit, nullptr, 0);
}

// Sets the state a job's thread waits for, and wakes it if it sleeps. The
// thread may return and end the job's life as soon as the state is stored,
// so only the word's address is used after that (waking an address no one
// sleeps on is harmless).
void settle(std::atomic<std::uint32_t>& word, JobState state) {
  auto* address = reinterpret_cast<std::uint32_t*>(&word);
  if ((word.exchange(state, std::memory_order_acq_rel) & kSleeping) == 0) return;
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

struct TurnCombiner::Request {
  Request(void (*job)(void*), void* job_context) : body(job), context(job_context) {}

  void (*body)(void*);
  void* context;
  std::atomic<std::uint32_t> state{queued};
  std::exception_ptr error;
  Request* next = nullptr;

  // Runs the job, keeping what it throws for its own thread. The unwinding
  // that ends a thread is let through.
  void run() {
    try {
      body(context);
    } catch (...) {
      if (thread_is_ending()) throw;
      error = std::current_exception();
    }
  }
  bool finish() {
    if (error) std::rethrow_exception(error);
    return true;
  }
};

// The combining role of one thread, from taking it to giving it up or
// passing it on. Left any other way (the lock refused, the thread unwound),
// it refuses the job under way and every queued one.
class TurnCombiner::Combining {
 public:
  explicit Combining(TurnCombiner& combiner) : combiner_(combiner) {}
  ~Combining() {
    if (ended) return;
    std::lock_guard guard(combiner_.mutex_);
    if (current != nullptr) settle(current->state, refused);
    combiner_.refuse_all_locked();
    combiner_.combining_.store(false);
  }
  Combining(const Combining&) = delete;
  Combining& operator=(const Combining&) = delete;

  Request* current = nullptr;  // a queued job being run
  bool ended = false;

 private:
  TurnCombiner& combiner_;
};

bool TurnCombiner::run_job(void (*body)(void*), void* context) {
  // Under the lock already (nested in a job, say): queueing would wait on
  // this very thread.
  if (lock_.held_by_this_thread()) return lock_.run_holding(body, context);
  Request request(body, context);
  if (!combining_.exchange(true)) return combine(request);
  bool behind_another = true;
  {
    // The role is given up under the mutex: here it is either still held,
    // and the combining thread will see the job, or free.
    std::lock_guard guard(mutex_);
    behind_another = combining_.exchange(true);
    if (behind_another) {
      (tail_ != nullptr ? tail_->next : head_) = &request;
      tail_ = &request;
    }
  }
  return behind_another ? wait_for_turn(request) : combine(request);
}

bool TurnCombiner::wait_for_turn(Request& request) {
  std::uint64_t seen = finished_.load(std::memory_order_relaxed);
  const auto queued_at = std::chrono::steady_clock::now();
  auto progress = queued_at;  // when a job last finished, as seen here
  for (;;) {
    const std::uint32_t state = state_of(request.state);
    if (state == refused) return false;
    if (state == promoted) return combine(request);
    if (state == done) return request.finish();
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t finished = finished_.load(std::memory_order_relaxed);
        finished != seen) {
      seen = finished;
      progress = now;
    }
    const bool stalled = now - progress >= kPatience;
    // No job has finished for a while: the combining thread's job holds the
    // queue up, maybe without the lock (sleeping, waiting on I/O).
    bool refused_take_back = false;
    if (stalled && state == queued) {
      if (take_back(request)) return run_taken_back(request);
      refused_take_back = true;
    }
    if (!stalled && now - queued_at < kSpinLimit) {
      pause_briefly();
    } else {
      // Woken when done or promoted, or when it may be taken back (see
      // end_take_back_wait); a queued job looks for a stall again.
      sleep_on(request.state, state,
               state == queued && !refused_take_back ? std::chrono::nanoseconds(kPatience)
                                                     : std::chrono::milliseconds(1));
    }
  }
}

bool TurnCombiner::run_taken_back(Request& request) {
  struct Entry {
    TurnCombiner* combiner;
    Request* request;
  } entry{this, &request};
  const bool ran = lock_.run_holding(
      [](void* context) {
        auto& e = *static_cast<Entry*>(context);
        e.combiner->end_take_back_wait();
        e.request->body(e.request->context);
      },
      &entry);
  if (!ran) end_take_back_wait();
  finished_.fetch_add(1, std::memory_order_relaxed);  // progress, for those still waiting
  return ran;
}

// Takes `request` out of the queue unless the combining thread has taken it,
// or a job taken back before still waits for the lock: that one shows the
// lock held (by a job that runs long, or by a thread the system has paused),
// and more jobs taken back would only queue on it. One that got the lock
// shows it free, and the next stalled job is taken back at once.
bool TurnCombiner::take_back(Request& request) {
  std::lock_guard guard(mutex_);
  if (state_of(request.state) != queued) return false;
  if (taken_back_waiting_ != 0) return false;
  ++taken_back_waiting_;
  remove_locked(request);
  return true;
}

// The job taken back has got the lock, or will not: the oldest queued job
// may be taken back in its turn, and is woken to look.
void TurnCombiner::end_take_back_wait() {
  std::lock_guard guard(mutex_);
  --taken_back_waiting_;
  if (head_ == nullptr) return;
  auto& word = head_->state;
  if ((word.load(std::memory_order_relaxed) & kSleeping) == 0) return;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// A thread that has just ended its combining role may still hold the lock
// for a moment: the next combining thread waits for it to be given back
// rather than block on the lock itself, which would put it to sleep. The
// flag is a hint: a wait cut short only costs that sleep.
void TurnCombiner::wait_for_lock_given_back() {
  if (!giving_back_.load(std::memory_order_acquire)) return;
  const auto give_up = std::chrono::steady_clock::now() + kHandOverLimit;
  while (giving_back_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up)
    pause_briefly();
}

bool TurnCombiner::combine(Request& own) {
  wait_for_lock_given_back();
  Combining combining(*this);
  struct Turn {
    TurnCombiner* combiner;
    Request* own;
    Combining* combining;
  } turn{this, &own, &combining};
  const bool taken = lock_.run_holding(
      [](void* context) {
        auto& t = *static_cast<Turn*>(context);
        t.combiner->drain(*t.own, *t.combining);
      },
      &turn);
  giving_back_.store(false, std::memory_order_release);
  return taken && own.finish();
}

// With the lock held: the own job, then the queued ones while jobs stay
// short. The role ends here, before the lock is given back, so that a job
// queued meanwhile is either seen here or finds no combining thread.
void TurnCombiner::drain(Request& own, Combining& combining) {
  // One clock reading a job: when the next one begins, which ends the one before.
  auto start = std::chrono::steady_clock::now();
  own.run();
  for (;;) {
    if (combining.current != nullptr) settle(combining.current->state, done);
    combining.current = nullptr;
    Request* next = nullptr;
    {
      std::lock_guard guard(mutex_);
      finished_.fetch_add(1, std::memory_order_relaxed);
      if (lock_.refusing()) refuse_all_locked();
      next = pop_locked();
      const auto now = next != nullptr ? std::chrono::steady_clock::now() : start;
      if (next == nullptr || now - start > kLongJob) {
        combining.ended = true;
        giving_back_.store(true, std::memory_order_relaxed);
        combining_.store(next != nullptr);
        if (next != nullptr) settle(next->state, promoted);  // its thread combines next
        return;
      }
      next->state.fetch_or(running, std::memory_order_relaxed);  // keeps kSleeping
      combining.current = next;
      start = now;
    }
    next->run();
  }
}

void TurnCombiner::refuse_all_locked() {
  while (Request* request = pop_locked()) settle(request->state, refused);
}

void TurnCombiner::remove_locked(Request& request) {
  Request** link = &head_;
  Request* previous = nullptr;
  while (*link != &request) {
    previous = *link;
    link = &previous->next;
  }
  *link = request.next;
  if (tail_ == &request) tail_ = previous;
  request.next = nullptr;
}

TurnCombiner::Request* TurnCombiner::pop_locked() {
  Request* request = head_;
  if (request == nullptr) return nullptr;
  head_ = request->next;
  if (head_ == nullptr) tail_ = nullptr;
  request->next = nullptr;
  return request;
}

}  // namespace kel::core
