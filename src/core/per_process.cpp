#include "core/per_process.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace kel::core {

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

// The descriptors of the ProcessLocalFd values open in this process, and the lock that keeps
// fork() out of an open or a close and its record: the fork handler holds it from before the
// fork until the list has been dealt with. Never destroyed, so a fork during exit finds it.
struct LocalDescriptors {
  std::mutex mutex;
  std::vector<int> fds;
};

LocalDescriptors& local_descriptors() {
  static auto* const descriptors = new LocalDescriptors;
  return *descriptors;
}

void before_fork() {
  local_descriptors().mutex.lock();
}

void after_fork_in_parent() {
  local_descriptors().mutex.unlock();
}

// The child's one thread, before fork() returns there: only calls that are safe after a fork.
void after_fork_in_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  LocalDescriptors& descriptors = local_descriptors();
  for (const int fd : descriptors.fds) ::close(fd);
  descriptors.fds.clear();
  descriptors.mutex.unlock();
}

// Registered when the library is loaded, before any thread of ours exists.
const int g_fork_hook = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

std::uint64_t fork_generation() {
  static_cast<void>(g_fork_hook);
  return g_fork_generation.load(std::memory_order_relaxed);
}

ProcessLocalFd ProcessLocalFd::open(const std::function<int()>& open_fd) {
  LocalDescriptors& descriptors = local_descriptors();
  std::lock_guard lock(descriptors.mutex);
  const int fd = open_fd();
  if (fd < 0) return {};
  descriptors.fds.push_back(fd);
  return ProcessLocalFd(fd, fork_generation());
}

ProcessLocalFd::ProcessLocalFd(ProcessLocalFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}

ProcessLocalFd& ProcessLocalFd::operator=(ProcessLocalFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    generation_ = other.generation_;
  }
  return *this;
}

int ProcessLocalFd::close() {
  if (fd_ < 0) return 0;
  LocalDescriptors& descriptors = local_descriptors();
  std::lock_guard lock(descriptors.mutex);
  int error = 0;
  if (generation_ == fork_generation()) {
    std::erase(descriptors.fds, fd_);
    if (::close(fd_) != 0) error = errno;
  }
  fd_ = -1;
  return error;
}

}  // namespace kel::core
