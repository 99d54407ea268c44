// The parent's ends of a child's pipes, read and written by tasks.
//
// `UniqueFd` owns one descriptor and closes it when it goes. `PipeReader` and
// `PipeWriter` own a non-blocking pipe end: a read or write that would block
// suspends the task (never its thread) until the descriptor is ready.
// Writing to a pipe whose reader has gone fails with EPIPE's text; SIGPIPE is
// never delivered for it. Errors are "<reason> (os error N)" texts.
// Thread safety: single-owner values, used by one task at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/async/task.h"
#include "core/result.h"

namespace kel::process {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads what is available, at most `buffer.size()` bytes; 0 means the
  // writer closed its end.
  async::Task<Result<std::size_t>> read_some(std::span<char> buffer);
  // Reads until the writer closes its end, in reads as large as the pipe
  // holds, copying each byte once into the text.
  async::Task<Result<std::string>> read_to_end();
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  async::Task<Status> write_all(std::string_view data);
  int fd() const { return fd_.get(); }
  // The reader sees the end of the stream once every writer closed.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace kel::process
