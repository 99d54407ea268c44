// TurnCombiner: runs jobs one at a time under an exclusive lock (the
// interpreter lock, say) taken by whichever thread asks, while sparing the
// lock's hand-off from one waiting thread to the next.
//
// A thread whose job arrives while another thread holds the lock for jobs
// (the combining thread) queues the job and waits on it. The combining
// thread runs the queued jobs after its own, before it gives the lock back,
// and marks each one done; so the serial section holds the jobs themselves,
// and their threads go on in parallel. A waiting thread polls, not sleeps,
// while jobs keep finishing: waking it would cost the combining thread
// several microseconds (on a virtual machine) inside the serial section. It
// polls for kSpinLimit at most, so a long queue of jobs that each take a
// while costs no core per waiting thread; after that it sleeps, waking to
// look for a stall every kPatience, and is woken when its job is done.
// When no job has finished for kPatience (a job that runs long, or that
// released the lock to sleep or wait), it takes its job back out of the
// queue and runs it itself, taking the lock on its own as it would without
// this queue; so jobs that release the lock still overlap, and long jobs
// run on their own threads. One taken-back job at a time waits for the
// lock: while it waits the lock is held (by a job that runs long, or by a
// thread the system has paused) and more would only pile up on it, each
// costing a sleep and a wake-up; once it has the lock the oldest queued
// job is woken to look for a stall in its turn. A thread whose job the
// combining thread has begun sleeps until it is done. The combining thread
// also stops after a job that ran longer than kLongJob, and the next queued
// thread combines in its place. A thread that takes the combining role
// waits up to kHandOverLimit for the one before it to give the lock back
// before taking it.
//
// Guarantees: each job runs at most once, on some thread holding the lock,
// and `run` returns after it has ended; a job that is refused never runs. A
// C++ exception a job throws is rethrown by `run` on the job's own thread.
// A thread that holds the lock already (a job asking for another) runs its
// job at once. Once the lock refuses (SerialLock::refusing), the queued jobs
// that have not begun are refused; so is every queued job when the combining
// thread unwinds.
//
// Thread safety: `run` may be called from any thread. The queue is behind one
// mutex; a waiting thread reads its job's state word, and sleeps on it (a
// futex) marked as sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kel::core {

// The lock the jobs run under.
class SerialLock {
 public:
  virtual ~SerialLock() = default;
  // Whether this thread holds the lock already: its jobs then run at once.
  virtual bool held_by_this_thread() const = 0;
  // Runs `body(context)` holding the lock, taken and given back by this
  // call; false, without running it, when the lock refuses to be taken.
  virtual bool run_holding(void (*body)(void*), void* context) = 0;
  // Whether jobs not yet begun must be refused from now on.
  virtual bool refusing() const = 0;
};

class TurnCombiner {
 public:
  // A job that ran longer ends the combining after it.
  static constexpr auto kLongJob = std::chrono::microseconds(50);
  // A queued job is taken back after this long with no job finished.
  static constexpr auto kPatience = std::chrono::microseconds(50);
  // A waiting thread polls this long at most, then sleeps.
  static constexpr auto kSpinLimit = std::chrono::microseconds(100);
  // A new combining thread waits this long at most for the last one to give
  // the lock back.
  static constexpr auto kHandOverLimit = std::chrono::microseconds(20);

  explicit TurnCombiner(SerialLock& lock) : lock_(lock) {}
  TurnCombiner(const TurnCombiner&) = delete;
  TurnCombiner& operator=(const TurnCombiner&) = delete;

  // Runs `job()` under the lock, here or on the combining thread; false when
  // it was refused (not run).
  template <class Job>
  bool run(Job& job) {
    return run_job([](void* context) { (*static_cast<Job*>(context))(); }, &job);
  }

 private:
  struct Request;
  class Combining;

  bool run_job(void (*body)(void*), void* context);
  bool wait_for_turn(Request& request);
  bool take_back(Request& request);
  void end_take_back_wait();
  bool run_taken_back(Request& request);
  void wait_for_lock_given_back();
  bool combine(Request& own);
  void drain(Request& own, Combining& combining);
  void refuse_all_locked();
  void remove_locked(Request& request);
  Request* pop_locked();

  SerialLock& lock_;
  std::mutex mutex_;
  Request* head_ = nullptr;  // the queue, oldest first
  Request* tail_ = nullptr;
  // A thread holds the lock for jobs, or has been woken to; set freely, and
  // cleared under mutex_ only.
  std::atomic<bool> combining_{false};
  // Jobs run by combining threads, for the stall check; written under mutex_.
  std::atomic<std::uint64_t> finished_{0};
  // A thread has ended its combining role and not yet given the lock back.
  std::atomic<bool> giving_back_{false};
  // Jobs taken back that have not yet got the lock; under mutex_.
  unsigned taken_back_waiting_ = 0;
};

}  // namespace kel::core
