/*
 * Checks the identifiers twice over: with a predictable byte source installed, exact texts show
 * how bytes become digits, and with the system's source, shape and freshness are tested. The last
 * test forks after bytes have been drawn and compares the next identifier of each process, sent
 * from child to parent through a pipe.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace kel::core {
namespace {

// Hands out the bytes 0, 1, 2, ... or one repeated byte.
class CountingRandom : public RandomSource {
 public:
  explicit CountingRandom(int step) : step_(step) {}
  void fill(std::uint8_t* bytes, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(next_ += step_);
  }

 private:
  int step_;
  // Incremented before use: step 1 gives 0, 1, 2, and step 0 stays at -1, which is byte 255.
  int next_ = -1;
};

TEST(Ids, AreCutFromAUuidV4WithVersionAndVariantBits) {
  const struct {
    int step;
    // Byte 6 becomes 0x46 and byte 8 becomes 0x88; from all ones they become 0x4f and 0xbf.
    const char* uuid;
    const char* action_id;
    const char* task_id;
  } cases[] = {
      {1, "00010203-0405-4607-8809-0a0b0c0d0e0f", "000102030405", "00010203-0"},
      {0, "ffffffff-ffff-4fff-bfff-ffffffffffff", "ffffffffffff", "ffffffff-f"},
  };
  for (const auto& c : cases) {
    CountingRandom source(c.step);
    ScopedRandomSource installed(source);
    EXPECT_EQ(new_uuid_v4(), c.uuid);
    // Restarts the sequence in the installed object, so each identifier is cut from the same first
    // bytes.
    source = CountingRandom(c.step);
    EXPECT_EQ(new_action_id(), c.action_id);
    source = CountingRandom(c.step);
    EXPECT_EQ(new_task_id(), c.task_id);
  }
}

TEST(Ids, OperatingSystemSourceGivesFreshWellFormedTexts) {
  const std::string first = new_uuid_v4(), second = new_uuid_v4();
  EXPECT_NE(first, second);
  ASSERT_EQ(first.size(), 36u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool lower_hex = std::string_view("0123456789abcdef").find(first[i]) != std::string::npos;
    EXPECT_TRUE(hyphen ? first[i] == '-' : lower_hex) << first;
  }
  EXPECT_EQ(first[14], '4');
  // The variant's top two bits are 10, which leaves 8, 9, a or b as the digit.
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos) << first;
  EXPECT_NE(new_action_id(), new_action_id());
}

// Random bytes are drawn ahead per thread; a forked child must not repeat
// what its parent hands out next.
TEST(Ids, ForkedChildDrawsItsOwnBytes) {
  (void)new_uuid_v4();  // the parent now holds buffered bytes
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    const ssize_t written = write(pipe_ends[1], id.data(), id.size());
    // _exit keeps the child from running the rest of the tests or flushing stdio buffers copied
    // from the parent.
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  const std::string parent_id = new_uuid_v4();
  char buffer[36];
  // Blocks until the child has written; 36 bytes are few enough for a pipe to deliver in one
  // piece.
  ASSERT_EQ(read(pipe_ends[0], buffer, sizeof buffer), 36);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_NE(std::string(buffer, 36), parent_id);
}

}  // namespace
}  // namespace kel::core
