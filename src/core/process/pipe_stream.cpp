/*
 * Moves bytes through pipe ends in coroutines that try the system call first and wait for
 * readiness only after EAGAIN. Reading to the end asks the block store for free room, reads into
 * it and reports how much arrived, until a read of zero bytes joins the blocks into one string.
 */
#include "core/process/pipe_stream.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/async/fd_wait.h"
#include "core/fd_write.h"
#include "core/huge_pages.h"
#include "core/os_error.h"

namespace kel::process {

namespace {

// A stream's bytes gathered in blocks that double in size up to 16 MiB and are joined once the
// size is known: every byte is copied once, and no block is cleared or moved while it grows.
class OutputBlocks {
 public:
  // The free room of the last block, a new block when it is full.
  std::span<char> room() {
    // Sizes run 64 KiB, 128 KiB, 256 KiB and so on; the ninth block is the first of 16 MiB, and
    // later ones stay at that size. The span returned is never empty.
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      const std::size_t size =
          blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size, kLargestBlock);
      blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size, 0});
      core::advise_huge_pages(blocks_.back().data.get(), size);
    }
    Block& last = blocks_.back();
    return {last.data.get() + last.used, last.size - last.used};
  }
  // Must follow the `room` call whose span was written, with `n` no larger than that span.
  void filled(std::size_t n) {
    blocks_.back().used += n;
    total_ += n;
  }
  std::string join() const {
    std::string text;
    // Reserving the whole size first keeps the appends from reallocating and copying again.
    text.reserve(total_);
    core::advise_huge_pages(text.data(), total_);
    for (const Block& block : blocks_) text.append(block.data.get(), block.used);
    return text;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
    std::size_t used;
  };
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 16 * 1024 * 1024;
  std::vector<Block> blocks_;
  std::size_t total_ = 0;
};

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

async::Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Err(core::os_error_text(errno));
    auto ready = co_await async::wait_readable(fd_.get());
    if (!ready) co_return Err(ready.error());
  }
}

async::Task<Result<std::string>> PipeReader::read_to_end() {
  OutputBlocks blocks;
  for (;;) {
    const std::span<char> room = blocks.room();
    auto n = co_await read_some(room);
    if (!n) co_return Err(n.error());
    // Zero can only mean the end here, since a read into an empty buffer, which also gives zero,
    // cannot happen with `room`.
    if (*n == 0) co_return blocks.join();
    blocks.filled(*n);
  }
}

// `data` is a view kept across suspensions, so its bytes must stay alive until the task finishes.
// After an error, a part of them may already be in the pipe.
async::Task<Status> PipeWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = core::write_without_sigpipe(fd_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Err(core::os_error_text(errno));
    auto ready = co_await async::wait_writable(fd_.get());
    if (!ready) co_return Err(ready.error());
  }
  co_return Status{};
}

}  // namespace kel::process
