#include "core/async/context.h"

#include <utility>

namespace kel::async::detail {
namespace {
thread_local std::shared_ptr<TaskContext> t_current;
thread_local int t_driving_depth = 0;
thread_local bool t_worker = false;
}  // namespace

std::shared_ptr<TaskContext> current_context() {
  return t_current;
}

void wake(const std::shared_ptr<WakeNode>& node) {
  node->ctx->schedule([node] {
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
  node->ctx = current_context();
  node->action = std::move(action);
  return node;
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
