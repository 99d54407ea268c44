// join_all: awaits several tasks together on the awaiting task.
//
// The members take turns on the one task: each runs until it suspends, and
// whenever one waits the others make progress; no thread or task is created.
// They are started in member order, and once the job starting them has gone
// on for a slice (kJobSlice in context.h, looked at every eighth start:
// members that compute before they first wait), the rest are started in a
// later job of the task, behind the wake-ups queued meanwhile, so that a
// check racing the task (a time-out, a signal watch) gets its turn between
// two members however many there are.
// The results come back in member order, whatever the order of completion.
// Nothing is cut short because another member finished or failed. Abandoning
// the join abandons every member still running. If members throw, the
// exception of the first such member (in member order) is rethrown after all
// have finished.
//
// Thread safety: used from inside tasks only.
#pragma once

#include <coroutine>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/context.h"
#include "core/async/task.h"

namespace kel::async {

namespace detail {

template <class T>
class JoinGroup {
 public:
  explicit JoinGroup(std::vector<Task<T>> tasks) : members_(tasks.size()) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      members_[i].group = this;
      members_[i].task = std::move(tasks[i]);
    }
    remaining_ = members_.size();
  }
  JoinGroup(const JoinGroup&) = delete;
  JoinGroup& operator=(const JoinGroup&) = delete;
  ~JoinGroup() {
    if (later_) later_->cancelled = true;
  }

  bool await_ready() const noexcept { return members_.empty(); }
  bool await_suspend(std::coroutine_handle<> parent) {
    parent_ = parent;
    start_members();
    if (remaining_ == 0) return false;
    suspended_ = true;
    return true;
  }
  void await_resume() const noexcept {}

  Task<T>& task(std::size_t i) { return members_[i].task; }
  std::size_t size() const { return members_.size(); }

 private:
  struct Member final : DoneHook {
    JoinGroup* group = nullptr;
    Task<T> task;
    std::coroutine_handle<> on_done() override { return group->member_done(); }
  };

  // Starts the members not yet started, in order, until this job has gone on for a slice; the
  // rest wait for a later job. The slice is looked at before every eighth start only: a clock
  // read costs about as much as starting a member that has little to do.
  void start_members() {
    starting_ = true;
    while (started_ < members_.size()) {
      if (started_ % kStartsPerLook == 0 && job_slice_spent()) {
        later_ = action_node([this] { start_later(); });
        wake(later_);
        break;
      }
      Member& m = members_[started_++];
      m.task.set_done_hook(&m);
      m.task.resume();
    }
    starting_ = false;
  }

  void start_later() {
    start_members();
    if (remaining_ == 0)
      parent_.resume();  // the group may end here: nothing of it is touched after
  }

  std::coroutine_handle<> member_done() {
    --remaining_;
    if (remaining_ == 0 && suspended_ && !starting_) return parent_;
    return std::noop_coroutine();
  }

  static constexpr std::size_t kStartsPerLook = 8;

  std::vector<Member> members_;
  std::size_t started_ = 0;
  std::size_t remaining_ = 0;
  std::coroutine_handle<> parent_;
  std::shared_ptr<WakeNode> later_;  // the job that starts the rest, while one is queued
  bool starting_ = false;
  bool suspended_ = false;
};

}  // namespace detail

template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> join_all(
    std::vector<Task<T>> tasks) {
  detail::JoinGroup<T> group(std::move(tasks));
  co_await group;
  if constexpr (std::is_void_v<T>) {
    for (std::size_t i = 0; i < group.size(); ++i) group.task(i).take_result();
  } else {
    std::vector<T> results;
    results.reserve(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) results.push_back(group.task(i).take_result());
    co_return results;
  }
}

}  // namespace kel::async
