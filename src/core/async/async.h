// The async vocabulary of the engine: task type, locks, once-cell, semaphore,
// channel, watched value, sleep, time-out, join, descriptor waits and the
// blocking entry. Include this header; none of it pulls in Asio.
//
// Why these parts are our own and not Asio's `awaitable`, channels and
// parallel groups (the event loop, timers and descriptor waits underneath
// are Asio's, in the runtime's .cpp files only):
// - Compile time. Asio's coroutine types are templates that every user must
//   instantiate from Asio's headers. A translation unit that awaits a channel
//   receive under a time-out took 11.2 s of CPU (user+sys, g++ 12 -O2) with
//   `awaitable`, `concurrent_channel` and the awaitable operators, against
//   3.5 s with this header (one measurement each on the shared build machine,
//   so the ratio, about 3x, is the figure to keep); some 120 files name tasks.
// - Task (task.h) and its context (context.h): lazily started, awaited by
//   symmetric transfer on the awaiting task's thread (no executor post per
//   await), resumed only through its task's serial context, and abandoned by
//   destroying it, which releases every lock held inside. The locks, the
//   time-out and the join are built on exactly these properties.
// - Time-out (timer.h): the work is polled before the deadline is looked at,
//   so work that never suspends succeeds even with a zero duration, and the
//   deadline is judged only while the work is suspended. Asio's `||` with a
//   timer starts both at once and lets the timer win a zero time-out; its
//   cancellation reaches only operations with cancellation slots, not ours.
// - Join (join.h): members take turns on the one awaiting task, so members of
//   one dependency level never run on two threads at once, as the executor
//   requires; parallel groups run each member on the executor, in parallel.
// - Channel (channel.h) and oneshot (oneshot.h): a waiting receive or wait is
//   abandoned with its task and leaves nothing behind, and the end of all
//   senders reads as "no more items"; `concurrent_channel` needs a
//   cancellation slot for the first and reports the second as an error code.
//   The oneshot also hands results from plain threads (the blocking pool) to
//   a task without any Asio type in its interface.
// - Watch (watch.h): a value set from any thread whose change a task awaits;
//   a change made while nobody waits is kept, an abandoned wait leaves
//   nothing. Asio has none; a one-item channel would refuse a second change.
// - Frame pool (frame_pool.h): each awaited call allocates a frame; one
//   allocate-and-free of a 384-byte frame took 16 ns from the pool against
//   21 ns from the global allocator (best of six runs of two million on the
//   shared machine, the spread was wide), and an awaited call of a trivial
//   task 13 ns. A small gain, kept because the pool is 100 lines with no
//   further cost and sanitizer builds bypass it.
// - Blocking pool (runtime.cpp): grows on demand to at most 512 threads and
//   shrinks when idle; Asio's thread_pool has a fixed number of threads.
#pragma once

#include "core/async/channel.h"
#include "core/async/fd_wait.h"
#include "core/async/join.h"
#include "core/async/mutex.h"
#include "core/async/once_cell.h"
#include "core/async/runtime.h"
#include "core/async/rwlock.h"
#include "core/async/semaphore.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "core/async/watch.h"
