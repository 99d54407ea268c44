// Child processes: started from an argv with posix_spawn (never through a
// shell), with a chosen environment, working directory and standard streams,
// and extra pipes moved to fixed descriptor numbers in the child.
//
// Guarantees:
// - The child leads a process group of its own and inherits no descriptor
//   except its standard streams and the extra pipes it asked for; its signal
//   mask is empty and every signal has its default disposition.
// - Pipe ends held by this process are non-blocking and read or written by
//   tasks without blocking a thread; writing to a pipe whose reader is gone
//   reports an error instead of raising SIGPIPE. Pipes the child writes to
//   hold 256 KiB where the system allows, so large output takes few wake-ups.
// - The exit is awaited through a pidfd. The child stays a zombie until its
//   handle goes, so its process group id cannot be reused while the handle
//   can still signal it.
// - Dropping a `Child` kills its whole process group (grandchildren
//   included) and reaps the child in the background. A detached child is
//   left running when its handle goes and is reaped in the background when it
//   exits.
// - A handle that a child made by fork() inherited is not that process's:
//   there it kills nothing (dropping it only closes its descriptors) and its
//   waits fail, so a forked child never ends what its parent runs.
//
// Errors are texts naming the program and the system's reason.
// Thread safety: a `Child` and its pipe ends are single-owner values, used by
// one task at a time; `spawn` may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/process/pipe_stream.h"
#include "core/result.h"

namespace kel::process {

// What one standard stream of the child is connected to.
enum class Stdio { inherit, null, pipe };

enum class PipeDirection { to_child, from_child };

// A pipe that appears in the child as descriptor `child_fd` (3 or above).
struct ExtraPipe {
  int child_fd = 3;
  PipeDirection direction = PipeDirection::to_child;
};

struct SpawnOptions {
  // A path, or a name without '/' looked up in PATH. It is also argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1] onwards
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  std::vector<ExtraPipe> extra_pipes;
  // When set, dropping the handle neither kills nor waits for the child.
  bool detached = false;
};

struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child; 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 3" or "signal: 9".
  std::string display() const;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes; each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();
  std::optional<PipeWriter> take_writer(int child_fd);
  std::optional<PipeReader> take_reader(int child_fd);

  // Waits for the child to exit; later calls return the same status.
  async::Task<Result<ExitStatus>> wait();
  // As `wait`, but kills the process group and fails once `limit` passed.
  async::Task<Result<ExitStatus>> wait_for(std::chrono::nanoseconds limit);
  // Sends SIGKILL to the child's process group.
  void kill_group();
  // Whether this process started the child (not a process forked since).
  bool ours() const;

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  struct PipeEnd {
    int child_fd;
    UniqueFd fd;
  };
  Child() = default;
  std::optional<UniqueFd> take_end(int child_fd);
  void release();

  std::string program_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool detached_ = false;
  pid_t parent_ = -1;  // the process that started the child
  std::optional<ExitStatus> status_;
  std::vector<PipeEnd> ends_;
};

// Starts the child. Fails when the options are unusable (an empty program, a
// NUL inside a text, an extra pipe below 3 or named twice) or the system
// refuses; nothing is left running then.
Result<Child> spawn(const SpawnOptions& options);

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the child to its end: `input` is written to its standard input (which
// is then closed), its standard output and error are collected. When `limit`
// passes first, the process group is killed and the run fails.
async::Task<Result<Output>> run(SpawnOptions options, std::string input,
                                std::chrono::nanoseconds limit);

}  // namespace kel::process
