// Descriptor waits: readiness from another thread, immediate readiness,
// abandonment, a descriptor that cannot be watched, and the runtime's own
// descriptors, which are all open once it is built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/async/async.h"

namespace kel::async {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(AsyncFdWait, ReadableOnceAnotherThreadWrites) {
  Pipe pipe;
  std::thread writer([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::write(pipe.write_end(), "x", 1), 1);
  });
  auto body = [&]() -> Task<char> {
    auto ready = co_await wait_readable(pipe.read_end());
    EXPECT_TRUE(ready.ok());
    char c = 0;
    EXPECT_EQ(::read(pipe.read_end(), &c, 1), 1);
    co_return c;
  };
  auto r = block_on(body());
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 'x');
}

TEST(AsyncFdWait, ReadAndWriteWaitsOnOnePipeAtOnceAndAbandonment) {
  Pipe pipe;
  auto body = [&]() -> Task<bool> {
    auto never_readable = [&]() -> Task<void> { (void)co_await wait_readable(pipe.read_end()); };
    auto writable = [&]() -> Task<bool> {
      co_return (co_await wait_writable(pipe.write_end())).ok();
    };
    auto abandoned = co_await timeout(5ms, never_readable());
    auto both = [&]() -> Task<bool> {
      std::vector<Task<bool>> tasks;
      tasks.push_back(writable());
      tasks.push_back(writable());
      auto results = co_await join_all(std::move(tasks));
      co_return results[0] && results[1];
    };
    co_return !abandoned.ok() && co_await both();
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST(AsyncFdWait, ClosedDescriptorIsAnError) {
  auto r = block_on([]() -> Task<Status> { co_return co_await wait_readable(-1); }());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok());
}

std::size_t open_descriptor_count() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// A first timer or descriptor wait opens nothing that stays: a watch's duplicate
// of the descriptor is closed shortly after its wait ends.
TEST(AsyncFdWait, FirstWaitsOpenNoDescriptorOfTheRuntime) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write_end(), "x", 1), 1);
  ASSERT_TRUE(block_on([]() -> Task<void> { co_return; }()).ok());  // builds the runtime
  const std::size_t built = open_descriptor_count();
  auto waits = [&]() -> Task<bool> {
    co_await sleep(1ms);
    co_return (co_await wait_readable(pipe.read_end())).ok();
  };
  auto waited = block_on(waits());
  ASSERT_TRUE(waited.ok() && *waited);
  for (int i = 0; i < 500 && open_descriptor_count() > built; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_descriptor_count(), built);
}

}  // namespace
}  // namespace kel::async
