/*
 * Keeps per-thread execution state in thread-locals, so reading it needs no lock. Run loops
 * install a context and count a job before running it; nodes made inside that job capture the
 * context, and a later wake from any thread queues their action back there.
 */
#include "core/async/context.h"

#include <cstdint>
#include <utility>

namespace kel::async::detail {
namespace {
thread_local std::shared_ptr<TaskContext> t_current;
thread_local int t_driving_depth = 0;
thread_local bool t_worker = false;
thread_local std::uint64_t t_jobs_begun = 0;
// The job whose time `job_slice_spent` measures, and when it first asked.
thread_local std::uint64_t t_measured_job = ~std::uint64_t{0};
thread_local std::chrono::steady_clock::time_point t_measured_since;
}  // namespace

std::shared_ptr<TaskContext> current_context() {
  return t_current;
}

void wake(const std::shared_ptr<WakeNode>& node) {
  node->ctx->schedule([node] {
    // Checked inside the job, since both flags belong to the context's thread; two queued wakes
    // therefore run the action once.
    if (node->cancelled || node->fired) return;
    node->fired = true;
    node->action();
  });
}

std::shared_ptr<WakeNode> resume_node(std::coroutine_handle<> handle) {
  return action_node([handle] { handle.resume(); });
}

std::shared_ptr<WakeNode> action_node(std::function<void()> action) {
  auto node = std::make_shared<WakeNode>();
  // Null outside a job, and `wake` dereferences it, so create nodes only while a context is
  // current.
  node->ctx = current_context();
  node->action = std::move(action);
  return node;
}

void begin_job() {
  ++t_jobs_begun;
}

bool job_slice_spent() {
  const auto now = std::chrono::steady_clock::now();
  // First call in a job starts the clock: asked at 5.0 ms, it turns true from 6.0 ms.
  if (t_measured_job != t_jobs_begun) {
    t_measured_job = t_jobs_begun;
    t_measured_since = now;
    return false;
  }
  return now - t_measured_since >= kJobSlice;
}

DrivingScope::DrivingScope() {
  ++t_driving_depth;
}
DrivingScope::~DrivingScope() {
  --t_driving_depth;
}
bool thread_is_driving() {
  return t_driving_depth > 0;
}

WorkerThreadScope::WorkerThreadScope() {
  t_worker = true;
}
WorkerThreadScope::~WorkerThreadScope() {
  t_worker = false;
}
bool thread_is_worker() {
  return t_worker;
}

// Depth 2 becomes 0 here and 2 again on destruction.
NotDrivingScope::NotDrivingScope() : saved_depth_(std::exchange(t_driving_depth, 0)) {}
NotDrivingScope::~NotDrivingScope() {
  t_driving_depth = saved_depth_;
}

CurrentContextScope::CurrentContextScope(std::shared_ptr<TaskContext> ctx)
    : previous_(std::exchange(t_current, std::move(ctx))) {}
CurrentContextScope::~CurrentContextScope() {
  t_current = std::move(previous_);
}

}  // namespace kel::async::detail
