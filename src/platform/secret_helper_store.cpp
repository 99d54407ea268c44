/*
 * Provides a credential store that leaves the work to a helper process and talks to it over two
 * pipes. An entry only remembers its service and user; each operation builds a request frame and
 * passes it to the store's ask, which starts a helper if none is running, sends the frame and
 * decodes the reply. One helper serves successive calls, one at a time under the store's mutex.
 * When an exchange fails, the helper is dropped and the caller gets a platform failure. The
 * program to run is looked for in the directory of the file that contains this code.
 */
#include "platform/secret_helper_store.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

#include "core/fd_write.h"
#include "core/os_error.h"
#include "core/per_process.h"
#include "core/process/child_process.h"

namespace kel::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = CredentialError::Kind;

constexpr std::string_view kOutOfForm = "the secret helper's answer is out of form";

// Trouble in reaching the helper gets this one kind, while an error the helper itself reports
// keeps the kind it was sent with.
CredentialError helper_failure(std::string description) {
  return {Kind::platform_failure, std::move(description)};
}

// When an exchange with the helper must be over, and how that limit reads in a message.
struct Deadline {
  // A fixed point in time, so that sending the request and reading the header and payload share
  // one allowance instead of each getting a new one; the limit is kept only for the message.
  Clock::time_point at;
  std::chrono::milliseconds limit;

  std::string passed() const {
    const auto count = limit.count();
    // Whole seconds read as seconds, anything else as milliseconds: 5000 gives "5 s", 1500 gives
    // "1500 ms".
    return "the secret helper gave no answer within " + (count % 1000 == 0
                                                             ? std::to_string(count / 1000) + " s"
                                                             : std::to_string(count) + " ms");
  }
};

std::string pipe_failure(int error) {
  return "the pipe to the secret helper failed: " + core::os_error_text(error);
}

// Waits until `fd` is ready for `events`; fails once the deadline has passed.
Result<void, std::string> wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    // Worked out again on each round, so interruptions do not extend the wait. Rounding up turns a
    // remaining 0.4 ms into 1 ms; rounding down would report the deadline as passed too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
    if (left.count() <= 0) return Err(deadline.passed());
    pollfd polled{fd, events, 0};
    // A wait too long for poll's int is cut to INT_MAX; when that runs out the loop simply goes
    // round again.
    const int ready =
        ::poll(&polled, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    // A hang-up or error on the descriptor also counts as ready; the caller's next read or write
    // then finds out which it is.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Err(pipe_failure(errno));
  }
}

// The deadline is consulted only when a write reports EAGAIN, so it takes effect only on a
// non-blocking descriptor. A partial write drops what was sent: 8 of 21 bytes leaves 13 for the
// next round.
Result<void, std::string> write_all(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    const ssize_t written = core::write_without_sigpipe(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Err(std::string("the secret helper ended before it was asked"));
    if (errno != EAGAIN) return Err(pipe_failure(errno));
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

// Gives exactly `size` bytes or an error; an end of input part-way is a failure too. As in
// write_all, the deadline matters only once the descriptor would block.
Result<std::string, std::string> read_exactly(int fd, std::size_t size, const Deadline& deadline) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Err(std::string("the secret helper ended before it answered"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Err(pipe_failure(errno));
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return Err(ready.error());
  }
  return bytes;
}

// The file mapped where this code lies: the extension module, or the program this store is
// linked into. The kernel names it by absolute path, whatever path the loader was given.
Result<std::filesystem::path, std::string> file_holding_this_code() {
  // This function's own address serves as the probe: the mapping that contains it belongs to the
  // file being looked for.
  const auto here = reinterpret_cast<std::uintptr_t>(&file_holding_this_code);
  std::ifstream maps("/proc/self/maps");
  if (!maps) return Err(std::string("/proc/self/maps cannot be read"));
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    int path_at = 0;
    // Skips the four fields between the address range and the path. %n stores where the path
    // begins but is not counted in the result, so 2 means both addresses were read.
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2)
      continue;
    if (here < start || here >= end) continue;
    // The right mapping has been found but names no absolute path. Mappings do not overlap, so no
    // later line could match, and the search ends in the error below.
    if (path_at <= 0 || line.compare(static_cast<std::size_t>(path_at), 1, "/") != 0) break;
    return std::filesystem::path(line.substr(static_cast<std::size_t>(path_at)));
  }
  return Err(std::string("the code of the module lies in no file of /proc/self/maps"));
}

// For a module at /opt/app/m.so this gives /opt/app/ followed by the helper's name. Whether such a
// file exists is not checked here.
Result<std::filesystem::path, std::string> helper_beside_module() {
  auto module = file_holding_this_code();
  if (!module) return module;
  return module->parent_path() / kSecretHelperProgram;
}

// Keeps a reference to the store, which must therefore outlive the entry, and its own copies of
// the service and user, since the caller's views may not last.
class HelperEntry final : public CredentialEntry {
 public:
  HelperEntry(SecretHelperStore& store, std::string_view service, std::string_view user)
      : store_(store), service_(service), user_(user) {}

  Result<std::string, CredentialError> read_password() override {
    return store_.ask(request_frame(HelperOperation::read, service_, user_, {}));
  }

  Result<void, CredentialError> write_password(std::string_view value) override {
    // Checked before the frame is built, so a refused value is not sent and starts no helper.
    if (auto refused = value_refusal(value)) return Err(std::move(*refused));
    return done(store_.ask(request_frame(HelperOperation::write, service_, user_, value)));
  }

  Result<void, CredentialError> delete_credential() override {
    return done(store_.ask(request_frame(HelperOperation::remove, service_, user_, {})));
  }

 private:
  static Result<void, CredentialError> done(HelperAnswer answer) {
    if (!answer) return Err(std::move(answer).error());
    return {};
  }

  SecretHelperStore& store_;
  std::string service_;
  std::string user_;
};

}  // namespace

// A running helper: the process, the pipe of the requests (a descriptor of this process alone,
// so that no forked process keeps the helper's input open) and the pipe of its answers.
struct SecretHelperStore::Helper {
  process::Child child;
  core::ProcessLocalFd requests;
  process::PipeReader answers;

  // Whether it has ended or written something no request asked for.
  bool gone() const {
    // A timeout of 0 asks without waiting. Between exchanges the answer pipe should be silent, so
    // pending bytes, a hang-up and a failed poll all count as gone.
    pollfd polled{answers.fd(), POLLIN, 0};
    return ::poll(&polled, 1, 0) != 0;
  }

  // The payload of the answer to `request`, or why there is none.
  Result<std::string, std::string> exchange(std::string_view request, const Deadline& deadline) {
    if (auto sent = write_all(requests.get(), request, deadline); !sent) return Err(sent.error());
    auto header = read_exactly(answers.fd(), kFrameHeaderBytes, deadline);
    if (!header) return header;
    const std::size_t length = frame_length(*header);
    // Tested before read_exactly allocates the buffer; otherwise a header of four FF bytes would
    // ask for almost 4 GiB.
    if (length > kMaxAnswerBytes) return Err(std::string(kOutOfForm));
    return read_exactly(answers.fd(), length, deadline);
  }
};

// A program path that could not be found is kept as an error and reported when a helper is to be
// started, not here.
SecretHelperStore::SecretHelperStore(Result<std::filesystem::path, std::string> program,
                                     std::chrono::milliseconds answer_limit)
    : program_(std::move(program)), answer_limit_(answer_limit) {}

// Defined here because destroying the owned Helper needs its full type, which only this file has.
SecretHelperStore::~SecretHelperStore() = default;

Result<std::unique_ptr<CredentialEntry>, CredentialError> SecretHelperStore::open_entry(
    std::string_view service, std::string_view user) {
  // Only the address is checked; no helper is started until the entry is first used.
  if (auto refused = address_refusal(service, user)) return Err(std::move(*refused));
  return std::unique_ptr<CredentialEntry>(std::make_unique<HelperEntry>(*this, service, user));
}

Result<std::unique_ptr<SecretHelperStore::Helper>, CredentialError>
SecretHelperStore::started_helper() {
  if (!program_)
    return Err(helper_failure("the secret helper of a forked process cannot be found: " +
                              program_.error()));
  process::SpawnOptions options;
  options.program = program_->string();
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::null;
  std::optional<process::Child> child;
  std::string failure;
  // The spawn and the record of the requests' descriptor as this process's own are one step
  // that no fork comes between.
  auto requests = core::ProcessLocalFd::open([&] {
    auto spawned = process::spawn(options);
    if (!spawned) {
      failure = std::move(spawned).error();
      // An invalid descriptor makes the open below fail, and `failure` carries the reason into the
      // message.
      return -1;
    }
    auto input = spawned->take_stdin();  // its own descriptor closes as it goes, below
    // Close-on-exec keeps a program started later from inheriting the copy. An extra holder would
    // keep the helper's input open, and the helper ends normally only when that input closes.
    const int fd = ::fcntl(input->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) failure = core::os_error_text(errno);
    child = std::move(*spawned);
    return fd;
  });
  if (!requests.valid())
    return Err(
        helper_failure("the secret helper of a forked process cannot be started: " + failure));
  auto answers = child->take_stdout();
  return std::make_unique<Helper>(
      Helper{std::move(*child), std::move(requests), std::move(*answers)});
}

HelperAnswer SecretHelperStore::ask(std::string_view request) {
  // Held for the whole exchange: frames carry no identifier, so answers are matched to requests by
  // order alone. A second caller waits here, and its own time limit has not begun yet.
  std::lock_guard lock(mutex_);
  // Replaces a helper that ended while idle before anything is sent, so this call need not fail
  // because of it.
  if (helper_ && helper_->gone()) helper_.reset();
  if (!helper_) {
    auto started = started_helper();
    if (!started) return Err(std::move(started).error());
    helper_ = std::move(*started);
  }
  // The clock starts after any helper has been started, so the start does not use up the limit. A
  // failed exchange is not repeated: after a timeout, a write may have been carried out although
  // the caller sees an error.
  auto payload = helper_->exchange(request, Deadline{Clock::now() + answer_limit_, answer_limit_});
  std::optional<HelperAnswer> answer;
  if (payload) answer = read_answer(*payload);
  // A credential error from the helper also leaves here, and the helper stays in use. Only a
  // broken exchange or an unreadable payload goes on to drop it, because a late answer left in the
  // pipe could be taken for the reply to the next request.
  if (answer) return std::move(*answer);
  helper_.reset();  // let go: the next call starts another
  return Err(helper_failure(payload ? std::string(kOutOfForm) : std::move(payload).error()));
}

CredentialStore& process_secret_helper_store() {
  static core::PerProcess<SecretHelperStore> stores;
  // The path is looked up when the store is built; if that fails, the store still exists and its
  // operations report the reason.
  return *stores.get(
      [] { return new SecretHelperStore(helper_beside_module(), kSecretHelperAnswerLimit); });
}

}  // namespace kel::platform
