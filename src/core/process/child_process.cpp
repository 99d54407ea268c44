/*
 * Turns a set of options into a running child process and a handle that owns it. Spawning checks
 * the options, opens each pipe or /dev/null stream with its child end above the target numbers,
 * records the moves as posix_spawn file actions, starts the program and opens a pidfd. The
 * parent's pipe ends then move into the handle, from which callers take them. Waiting alternates a
 * non-blocking waitid with a wait on the pidfd and leaves the zombie for the release of the
 * handle. The one-call run feeds input and collects both outputs together, then waits, all under
 * one limit.
 */
#include "core/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/async/fd_wait.h"
#include "core/async/join.h"
#include "core/async/timer.h"
#include "core/os_error.h"
#include "core/process/child_reaper.h"

extern char** environ;

namespace kel::process {

namespace {

// The size asked for the pipes a child writes to, four times the default.
constexpr int kOutputPipeSize = 256 * 1024;

// One pipe or /dev/null stream of the child being set up: `child_end` is
// moved to `target` in the child, `parent_end` (if any) is kept here.
struct Wiring {
  int target;
  UniqueFd child_end;
  UniqueFd parent_end;
};

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::optional<std::string> check_options(const SpawnOptions& options) {
  if (options.program.empty()) return "no program given";
  if (has_nul(options.program)) return "program name holds NUL";
  for (const auto& arg : options.args)
    if (has_nul(arg)) return "argument holds NUL";
  if (options.environment)
    for (const auto& entry : *options.environment)
      if (has_nul(entry) || entry.find('=') == std::string::npos)
        return "environment entry is not NAME=value";
  std::set<int> seen;
  for (const auto& extra : options.extra_pipes) {
    if (extra.child_fd < 3) return "extra pipe below descriptor 3";
    if (!seen.insert(extra.child_fd).second) return "descriptor named twice";
  }
  return std::nullopt;
}

// A descriptor above every target number, so that moving one child end into
// place never overwrites another that is still to be moved.
Result<UniqueFd> above(UniqueFd fd, int highest_target) {
  // The duplicate gets the lowest free number from highest_target + 1 on: with targets up to 6,
  // that is 7 or more. Since it never equals its target, the later dup2 makes a real copy, which
  // has no close-on-exec flag and so survives the exec.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest_target + 1);
  if (moved < 0) return Err(core::os_error_text(errno));
  return UniqueFd(moved);
}

// A pipe whose child end goes to `target`; `child_reads` tells its direction.
Result<Wiring> make_pipe(int target, bool child_reads, int highest_target) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return Err(core::os_error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  UniqueFd& parent = child_reads ? write_end : read_end;
  // O_NONBLOCK belongs to the open file description, which the two ends of a pipe do not share, so
  // the child's end stays blocking as ordinary programs expect.
  const int flags = ::fcntl(parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return Err(core::os_error_text(errno));
  if (!child_reads) (void)::fcntl(parent.get(), F_SETPIPE_SZ, kOutputPipeSize);
  auto child = above(std::move(child_reads ? read_end : write_end), highest_target);
  if (!child) return Err(child.error());
  return Wiring{target, std::move(*child), std::move(parent)};
}

Result<Wiring> make_null(int target, bool child_reads, int highest_target) {
  const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return Err(core::os_error_text(errno));
  auto child = above(UniqueFd(fd), highest_target);
  if (!child) return Err(child.error());
  return Wiring{target, std::move(*child), UniqueFd()};
}

Result<std::vector<Wiring>> wire_streams(const SpawnOptions& options, int highest_target) {
  std::vector<Wiring> wiring;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    const bool child_reads = target == 0;
    if (modes[target] == Stdio::inherit) continue;
    auto made = modes[target] == Stdio::pipe ? make_pipe(target, child_reads, highest_target)
                                             : make_null(target, child_reads, highest_target);
    if (!made) return Err(made.error());
    wiring.push_back(std::move(*made));
  }
  for (const auto& extra : options.extra_pipes) {
    auto made =
        make_pipe(extra.child_fd, extra.direction == PipeDirection::to_child, highest_target);
    if (!made) return Err(made.error());
    wiring.push_back(std::move(*made));
  }
  return wiring;
}

// File actions and attributes of one spawn, released when it goes.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attrs_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attrs_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns an error number, 0 on success.
  int prepare(const SpawnOptions& options, const std::vector<Wiring>& wiring, int highest) {
    for (const auto& w : wiring)
      if (int e = posix_spawn_file_actions_adddup2(&actions_, w.child_end.get(), w.target))
        return e;
    // Numbers below the highest target that no pipe takes are closed too.
    for (int fd = 3; fd < highest; ++fd) {
      const bool taken = std::any_of(wiring.begin(), wiring.end(),
                                     [fd](const Wiring& w) { return w.target == fd; });
      if (!taken)
        if (int e = posix_spawn_file_actions_addclose(&actions_, fd)) return e;
    }
    // The directory changes before the exec, so a relative program path with a '/' is looked up
    // from the new directory.
    if (options.working_directory)
      if (int e =
              posix_spawn_file_actions_addchdir_np(&actions_, options.working_directory->c_str()))
        return e;
    // Added after the moves, as it also closes the child ends duplicated above the targets. With
    // extra pipes 3 and 6, the loop closes 4 and 5 and this call everything from 7 on.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, highest + 1)) return e;
    // An exec keeps the caller's signal mask and ignored signals, so both are reset. SIGKILL and
    // SIGSTOP are left out of the set because their disposition cannot be changed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int e = posix_spawnattr_setsigmask(&attrs_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attrs_, &all)) return e;
    // Group 0 means a new group whose id is the child's pid, which is what lets `kill_group`
    // signal -pid.
    if (int e = posix_spawnattr_setpgroup(&attrs_, 0)) return e;
    return posix_spawnattr_setflags(
        &attrs_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  int run(pid_t& pid, const SpawnOptions& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
      for (const auto& entry : *options.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
    }
    // An environment that is given but empty yields just the null terminator, so the child starts
    // with no variables; only an absent one passes on environ.
    char** env = options.environment ? envp.data() : environ;
    // The search uses the PATH of this process, even when `options.environment` holds another.
    const bool search = options.program.find('/') == std::string::npos;
    return search ? posix_spawnp(&pid, argv[0], &actions_, &attrs_, argv.data(), env)
                  : posix_spawn(&pid, argv[0], &actions_, &attrs_, argv.data(), env);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attrs_;
};

ExitStatus status_of(const siginfo_t& info) {
  // Only exits are waited for, so a code other than CLD_EXITED means death by a signal, and
  // si_status is then its number: exit code 3 gives {3, 0}, SIGKILL gives {-1, 9}.
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{-1, info.si_status};
}

}  // namespace

std::string ExitStatus::display() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(code);
}

Result<Child> spawn(const SpawnOptions& options) {
  auto fail = [&](const std::string& reason) {
    return Err("spawn " + options.program + ": " + reason);
  };
  if (auto problem = check_options(options)) return fail(*problem);
  int highest = 2;
  for (const auto& extra : options.extra_pipes) highest = std::max(highest, extra.child_fd);
  auto wiring = wire_streams(options, highest);
  if (!wiring) return fail(wiring.error());
  SpawnSetup setup;
  if (int e = setup.prepare(options, *wiring, highest)) return fail(core::os_error_text(e));
  pid_t pid = -1;
  if (int e = setup.run(pid, options)) return fail(core::os_error_text(e));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, as kill and waitpid may overwrite errno. The child is killed and reaped here
    // because no handle exists yet that would do it.
    const int e = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(core::os_error_text(e));
  }
  Child child;
  child.program_ = options.program;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(pidfd);  // pidfds are always close-on-exec
  child.detached_ = options.detached;
  child.parent_ = ::getpid();
  // /dev/null streams have no parent end, so taking them later gives none. The child ends go with
  // `wiring` on return; a write end kept open here would stop readers from ever seeing the end of
  // output.
  for (auto& w : *wiring)
    if (w.parent_end.valid())
      child.ends_.push_back(Child::PipeEnd{w.target, std::move(w.parent_end)});
  return child;
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release();
  program_ = std::move(other.program_);
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  detached_ = other.detached_;
  parent_ = other.parent_;
  status_ = other.status_;
  ends_ = std::move(other.ends_);
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (pid_ < 0) return;
  ends_.clear();
  if (!ours()) {  // a handle a forked child inherited: the process is its parent's
    pid_ = -1;
    pidfd_ = UniqueFd();
    return;
  }
  // The kill must come before the handover: until the child is reaped its pid cannot be reused, so
  // the signal reaches the right group.
  if (!detached_) kill_group();
  detail::reap_in_background(std::exchange(pid_, -1), pidfd_.release());
}

bool Child::ours() const {
  return pid_ >= 0 && parent_ == ::getpid();
}

void Child::kill_group() {
  // The check also covers a released handle: with pid_ at -1, the second call would be kill(-1,
  // SIGKILL), which signals every process this one is permitted to signal.
  if (!ours()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the child left its group
}

std::optional<UniqueFd> Child::take_end(int child_fd) {
  for (auto& end : ends_)
    if (end.child_fd == child_fd && end.fd.valid()) return std::move(end.fd);
  return std::nullopt;
}

std::optional<PipeWriter> Child::take_writer(int child_fd) {
  auto fd = take_end(child_fd);
  if (!fd) return std::nullopt;
  return PipeWriter(std::move(*fd));
}

std::optional<PipeReader> Child::take_reader(int child_fd) {
  auto fd = take_end(child_fd);
  if (!fd) return std::nullopt;
  return PipeReader(std::move(*fd));
}

std::optional<PipeWriter> Child::take_stdin() {
  return take_writer(0);
}
std::optional<PipeReader> Child::take_stdout() {
  return take_reader(1);
}
std::optional<PipeReader> Child::take_stderr() {
  return take_reader(2);
}

async::Task<Result<ExitStatus>> Child::wait() {
  if (status_) co_return *status_;
  if (pid_ < 0) co_return Err(std::string("wait: the child was released"));
  for (;;) {
    // WNOWAIT leaves the zombie in place: its pid, and so its process group
    // id, stays ours until the handle goes.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) co_return Err("wait " + program_ + ": " + core::os_error_text(errno));
    // With WNOHANG, waitid also returns 0 while the child is still running and leaves si_pid at 0,
    // so the pid tells the two cases apart.
    if (info.si_pid == pid_) {
      status_ = status_of(info);
      co_return *status_;
    }
    auto ready = co_await async::wait_readable(pidfd_.get());
    if (!ready) co_return Err("wait " + program_ + ": " + ready.error());
  }
}

async::Task<Result<ExitStatus>> Child::wait_for(std::chrono::nanoseconds limit) {
  auto waited = co_await async::timeout(limit, wait());
  if (waited) co_return std::move(*waited);
  kill_group();
  co_return Err(program_ + " timed out");
}

async::Task<Result<Output>> run(SpawnOptions options, std::string input,
                                std::chrono::nanoseconds limit) {
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = spawn(options);
  if (!child) co_return Err(child.error());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Output output;
  std::optional<std::string> failure;
  // The tasks reach their captures through the lambda objects, so the lambdas are named locals
  // that live in this coroutine's frame while the tasks run.
  auto feed = [&]() -> async::Task<void> {
    // A child that exits without reading its input is not a failure of the run.
    (void)co_await in->write_all(input);
    // Without the close, a child that reads to the end of its input would never finish.
    in->close();
  };
  auto collect = [&](PipeReader& reader, std::string& text) -> async::Task<void> {
    auto read = co_await reader.read_to_end();
    if (read)
      text = std::move(*read);
    else if (!failure)
      failure = read.error();
  };
  auto everything = [&]() -> async::Task<Result<ExitStatus>> {
    // The three streams must run together: if all input were written first, a child blocked on a
    // full output pipe would stop reading and neither side could go on. Collecting lasts until
    // every holder of an output pipe has closed it, grandchildren included.
    std::vector<async::Task<void>> streams;
    streams.push_back(feed());
    streams.push_back(collect(*out, output.stdout_text));
    streams.push_back(collect(*err, output.stderr_text));
    co_await async::join_all(std::move(streams));
    co_return co_await child->wait();
  };
  auto finished = co_await async::timeout(limit, everything());
  if (!finished) {
    // Needed even though the handle is about to go, as dropping a detached child does not kill it.
    child->kill_group();
    co_return Err(options.program + " timed out");
  }
  if (!*finished) co_return Err(finished->error());
  if (failure) co_return Err("read output of " + options.program + ": " + *failure);
  // A non-zero exit is not an error of the run; callers see it in the status.
  output.status = **finished;
  co_return output;
}

}  // namespace kel::process
