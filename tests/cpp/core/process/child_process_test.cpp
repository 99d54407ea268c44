// Child processes: exit statuses and output, argv without a shell, the
// environment and working directory, pipes on fixed descriptors, descriptor
// hygiene, group kill on drop, detached children, time-outs and refusals.
#include "core/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/async/async.h"

namespace kel::process {
namespace {

using namespace std::chrono_literals;

// Arguments pushed after these two become $0, $1 and so on inside the script, so a test can hand
// over a path without quoting it into the script text.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// Two results are nested here: the outer one comes from block_on, the inner one from run, with its
// error text. An inner failure is recorded and an empty Output returned, so the calling test goes
// on. The 10 s limit turns a hung child into a failure.
Output run_to_end(SpawnOptions options, std::string input = "") {
  auto out = async::block_on(run(std::move(options), std::move(input), 10s));
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(out->ok()) << out->error();
  return out->ok() ? std::move(**out) : Output{};
}

// A process that is gone or a zombie no longer runs.
bool is_running(pid_t pid) {
  // The command name stands in brackets and may itself hold spaces or brackets, so the state
  // letter is looked up from the last ')': in "42 (sh) S 1" it is two characters further on. A
  // missing file reads as empty text, which counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Tries up to 500 times with 10 ms between, so it gives up after about 5 s. Use it for effects
// that another thread or the kernel completes after the tested call has returned.
bool eventually(auto condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Open descriptors of this process; pidfds counted apart, since the reaper
// closes a child's pidfd only once it has collected the child.
struct Descriptors {
  std::size_t pidfds = 0;
  std::size_t others = 0;
};
Descriptors open_descriptors() {
  Descriptors d;
  std::error_code ec;
  // The iterator's own descriptor on this directory is counted under others. That happens on every
  // call alike, so two counts can still be compared.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    ++(target == "anon_inode:[pidfd]" ? d.pidfds : d.others);
  }
  return d;
}

TEST(ChildProcess, ExitStatusesAndOutput) {
  struct Case {
    std::string script;
    std::string input;
    int code;
    int signal;
    std::string out;
    std::string err;
  };
  // A child that exits reports its code with signal 0; one killed by a signal reports code -1 with
  // the signal's number.
  const Case cases[] = {
      {"exit 0", "", 0, 0, "", ""},
      {"exit 3", "", 3, 0, "", ""},
      {"echo out; echo err >&2", "", 0, 0, "out\n", "err\n"},
      {"cat", "line one\nline two\n", 0, 0, "line one\nline two\n", ""},
      {"kill -9 $$", "", -1, 9, "", ""},
  };
  for (const auto& c : cases) {
    auto out = run_to_end(shell(c.script), c.input);
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(out.stdout_text, c.out) << c.script;
    EXPECT_EQ(out.stderr_text, c.err) << c.script;
  }
  EXPECT_EQ((ExitStatus{3, 0}).display(), "exit status: 3");
  EXPECT_EQ((ExitStatus{-1, 9}).display(), "signal: 9");
}

TEST(ChildProcess, LargeInputAndOutputDoNotDeadlock) {
  // Numbered lines past the pipe's size and across the reader's blocks: a block lost, repeated
  // or joined out of order shows.
  std::string big;
  // 3 MiB is far more than a pipe normally holds. If all input were written before any output was
  // read, cat would block on its full stdout and stop reading, so both directions must advance
  // together.
  for (int line = 0; big.size() < (3 << 20); ++line) big += std::to_string(line) + "\n";
  auto out = run_to_end(shell("cat"), big);
  EXPECT_EQ(out.stdout_text.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(out.stdout_text == big);
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  SpawnOptions options;
  options.program = "printf";  // found in PATH
  // printf reuses its format until the arguments run out, so each argument comes back followed by
  // a bar. A shell would have expanded $HOME and * and ended the command at the semicolon.
  options.args = {"%s|", "a b", "$HOME", "; rm -rf /", "*"};
  EXPECT_EQ(run_to_end(options).stdout_text, "a b|$HOME|; rm -rf /|*|");
}

TEST(ChildProcess, EnvironmentAndWorkingDirectory) {
  SpawnOptions options;
  options.program = "/usr/bin/env";
  // A given environment replaces the inherited one rather than adding to it: env prints this entry
  // and nothing else.
  options.environment = std::vector<std::string>{"ONLY=this one"};
  EXPECT_EQ(run_to_end(options).stdout_text, "ONLY=this one\n");

  const auto dir = std::filesystem::temp_directory_path();
  auto in_dir = shell("pwd");
  in_dir.working_directory = dir;
  // The temporary directory may be reached through a symbolic link, while the shell started in it
  // reports the resolved path, so the expected path is resolved too.
  EXPECT_EQ(run_to_end(in_dir).stdout_text, std::filesystem::canonical(dir).string() + "\n");
}

TEST(ChildProcess, PipesOnDescriptorsThreeAndFour) {
  auto options = shell("read line <&3; echo \"got $line\" >&4");
  // Directions are seen from the child: to_child leaves a writer on this side and from_child a
  // reader.
  options.extra_pipes = {{3, PipeDirection::to_child}, {4, PipeDirection::from_child}};
  auto child = spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto commands = child->take_writer(3);
  auto replies = child->take_reader(4);
  ASSERT_TRUE(commands && replies);
  EXPECT_FALSE(child->take_writer(3)) << "an end is taken once";
  // The coroutine reaches the locals above through this lambda object. Both must outlive it, which
  // holds because block_on runs it to its end within this frame.
  auto body = [&]() -> async::Task<std::string> {
    EXPECT_TRUE((co_await commands->write_all("hello\n")).ok());
    commands->close();
    // End of file arrives only once the shell has exited and its copy of descriptor 4 is closed,
    // so the wait that follows has little left to wait for.
    auto reply = co_await replies->read_to_end();
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->success());
    co_return reply.ok() ? *reply : reply.error();
  };
  auto reply = async::block_on(body());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "got hello\n");
}

TEST(ChildProcess, ChildInheritsOnlyItsStreamsAndNothingLeaksHere) {
  run_to_end(shell("true"));  // the runtime and the reaper keep descriptors of their own
  // Starting with no pidfds lets the last check ask for none again.
  EXPECT_TRUE(eventually([] { return open_descriptors().pidfds == 0; }));
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec, likely number 3
  ASSERT_GE(stray, 0);
  // Counted after stray is opened, so stray belongs to the baseline and must stay open until the
  // last comparison.
  const std::size_t before = open_descriptors().others;
  auto options = shell("ls /proc/$$/fd");
  options.extra_pipes = {{4, PipeDirection::from_child}};
  auto child = spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto out = child->take_stdout();
  auto listing = async::block_on(out->read_to_end());
  ASSERT_TRUE(listing.ok() && listing->ok());
  // The list holds the three standard streams and the extra pipe. $$ names the shell, so the
  // descriptor ls opens to read the directory stays out while ls is a process of its own. An
  // inherited stray descriptor would add a line.
  EXPECT_EQ(**listing, "0\n1\n2\n4\n");
  out.reset();
  // Assigning an error destroys the handle held in the result, which is how these tests drop a
  // child.
  child = Err(std::string("dropped"));
  // Descriptor watches (of earlier tests too) and the pidfd are released by
  // other threads shortly after.
  EXPECT_TRUE(eventually([&] {
    const auto now = open_descriptors();
    return now.others <= before && now.pidfds == 0;
  }));
  ::close(stray);
}

TEST(ChildProcess, DroppingTheHandleKillsTheGroupWithItsGrandchildren) {
  // The shell prints the number of its background sleep and then waits for it, so both processes
  // stay alive until they are killed.
  auto child = spawn(shell("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->id();
  auto out = child->take_stdout();
  char buffer[32] = {};
  // The background sleep holds stdout open as well, so reading to the end would block for its full
  // 100 s; one read gets the number.
  auto n = async::block_on(out->read_some(buffer));
  ASSERT_TRUE(n.ok() && n->ok());
  const pid_t grandchild = std::stoi(std::string(buffer, **n));
  ASSERT_TRUE(is_running(grandchild));
  child = Err(std::string("dropped"));
  EXPECT_TRUE(eventually([&] { return !is_running(grandchild); }));
  // This asks for more than the check on the grandchild, which accepts a zombie: the /proc entry
  // vanishes only when the exited child has been collected.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "the child is reaped";
}

// A forked child inherits the handle, but the process is its parent's: dropping it there
// leaves the process running, and waiting for it fails.
TEST(ChildProcess, AHandleInheritedByAForkedChildLeavesTheProcessAlone) {
  auto child = spawn(shell("sleep 100"));
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->id();
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    // A failed expectation in the forked copy would not reach the parent's test results, so the
    // answer travels as the exit code, 1 if the handle claims the process. _exit skips the exit
    // handlers and buffered output copied from the parent.
    const bool ours = child->ours();
    child->kill_group();
    child = Err(std::string("dropped"));
    _exit(ours ? 1 : 0);
  }
  int status = 0;
  // Waiting here ensures that the copy has tried both the kill and the drop before the process is
  // checked below.
  ASSERT_EQ(waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(child->ours());
  EXPECT_TRUE(is_running(pid)) << "the forked child left its parent's process running";
}

TEST(ChildProcess, DetachedChildOutlivesItsHandleAndIsReaped) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("kel-detached-" + std::to_string(::getpid()));
  // A marker left by an earlier run with the same process number would satisfy the check below at
  // once.
  std::filesystem::remove(marker);
  auto options = shell("sleep 0.1; echo done > \"$0\"");
  options.args.push_back(marker.string());
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  options.detached = true;
  auto child = spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->id();
  // The script sleeps before it writes, so the handle is normally dropped while the child still
  // runs, and the marker appears only if the drop did not kill it.
  child = Err(std::string("dropped"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
      << "the detached child is reaped once it exits";
  std::filesystem::remove(marker);
}

TEST(ChildProcess, TimeOutsKillTheChild) {
  auto child = spawn(shell("sleep 100"));
  ASSERT_TRUE(child.ok());
  auto waited = async::block_on(child->wait_for(50ms));
  ASSERT_TRUE(waited.ok());
  // The time-out is the inner error; the outer result only says that block_on finished.
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error(), "/bin/sh timed out");
  // The handle stays usable after a time-out: a later wait yields the status of the killed child,
  // not the time-out again.
  auto status = async::block_on(child->wait());
  ASSERT_TRUE(status.ok() && status->ok());
  EXPECT_EQ((*status)->signal, SIGKILL);

  auto ran = async::block_on(run(shell("sleep 100"), "", 50ms));
  ASSERT_TRUE(ran.ok());
  ASSERT_FALSE(ran->ok());
  EXPECT_EQ(ran->error(), "/bin/sh timed out");
}

TEST(ChildProcess, WritingToAGoneReaderIsAnErrorNotASignal) {
  auto options = shell("exit 0");
  options.stdin_mode = Stdio::pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child.ok());
  auto in = child->take_stdin();
  // Waiting for the exit first means the child's end of the pipe is closed, so the write meets
  // EPIPE every time. That the test lives to compare the text shows that no SIGPIPE ended it.
  auto body = [&]() -> async::Task<Status> {
    (void)co_await child->wait();
    co_return co_await in->write_all("nobody reads this");
  };
  auto written = async::block_on(body());
  ASSERT_TRUE(written.ok());
  ASSERT_FALSE(written->ok());
  EXPECT_EQ(written->error(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, RefusedSpawns) {
  struct Case {
    SpawnOptions options;
    std::string error;
  };
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  SpawnOptions low_fd = shell("true");
  low_fd.extra_pipes = {{2, PipeDirection::to_child}};
  SpawnOptions twice = shell("true");
  // Opposite directions do not make the two uses of descriptor 3 acceptable.
  twice.extra_pipes = {{3, PipeDirection::to_child}, {3, PipeDirection::from_child}};
  // The length is passed because the text holds a NUL; from the pointer alone the string would end
  // after "echo a".
  SpawnOptions nul = shell(std::string("echo a\0b", 8));
  const Case cases[] = {
      {missing, "spawn /nonexistent/program: No such file or directory (os error 2)"},
      {low_fd, "spawn /bin/sh: extra pipe below descriptor 3"},
      {twice, "spawn /bin/sh: descriptor named twice"},
      {nul, "spawn /bin/sh: argument holds NUL"},
      {SpawnOptions{}, "spawn : no program given"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), c.error);
  }
}

}  // namespace
}  // namespace kel::process
