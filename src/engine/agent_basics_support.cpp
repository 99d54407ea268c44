#include "engine/agent_basics_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/atomic_file.h"
#include "core/fd_write.h"
#include "core/file_lock.h"
#include "core/path_component.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kel::engine {
namespace {

namespace fs = std::filesystem;
using core::ProcessLocalFd;

const json::Value* member(const ir::Map& parameters, std::string_view name) {
  const auto it = parameters.find(std::string(name));
  return it == parameters.end() ? nullptr : &it->second;
}

// Where a write lands: the end of a chain of symbolic links (a relative link
// target taken from the link's directory).
Result<fs::path> write_target(fs::path path) {
  auto end = follow_links(std::move(path));
  if (!end) return Err(os_error_text(end.error()));
  return std::move(end->path);
}

Status fail_with(int error) {
  return Err(os_error_text(error));
}

// The directory refused the temporary file or the rename over the target, or
// the replacement could not be given the file's owner and group: a write in
// place needs none of these.
bool must_write_in_place(const ReplaceFailure& failure) {
  using Step = ReplaceFailure::Step;
  if (failure.step == Step::set_owner) return true;
  const bool replacing = failure.step == Step::create_temporary || failure.step == Step::rename;
  return replacing && (failure.error == EACCES || failure.error == EPERM);
}

// Opened where it is with `flags` (the access mode and more), without waiting for a FIFO's
// reader; a directory fails for writing. `in_turn` takes the runtime's turn on a regular file
// (core::open_locked), held until the descriptor is closed.
Result<ProcessLocalFd, core::OpenLockedFailure> open_where_it_is(const fs::path& path, int flags,
                                                                 bool in_turn) {
  auto open = [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666); };
  if (in_turn) return core::open_locked(path, open);
  ProcessLocalFd fd = ProcessLocalFd::open(open);
  if (fd.valid()) return fd;
  const int error = errno;
  return Err(core::OpenLockedFailure{error, os_error_text(error)});
}

Status write_and_close(ProcessLocalFd fd, std::string_view contents) {
  const int error = core::write_fully(fd.get(), contents);
  const int closed = fd.close();
  if (error != 0) return fail_with(error);
  if (closed != 0) return fail_with(closed);
  return {};
}

// 0 once all of `bytes` is written from `offset` on, else the system's error number.
int write_at(int fd, off_t offset, std::string_view bytes) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  return core::write_fully(fd, bytes);
}

// 0 when the process's file-size limit lets the file be `size` bytes long, else EFBIG, found
// without writing (a write past the limit would also raise SIGXFSZ).
int size_limit_error(std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return size > limit.rlim_cur ? EFBIG : 0;
}

// Makes sure `contents` fits where it is to go without touching the file's first `old_size`
// bytes: within the size limit, with its blocks allocated where the file system can (holes
// included), and its part past the old end written in its place. 0 once it fits; otherwise
// what this write added past the old end is cut off again (the turn keeps the runtime's
// appenders out meanwhile, so all of it is this write's) and the error says why, adding where
// even that failed.
Status make_room(int fd, off_t old_size, std::string_view contents) {
  const auto size = static_cast<off_t>(contents.size());
  int error = size_limit_error(contents.size());
  if (error != 0) return Err(os_error_text(error));
  if (size > 0) {
    int allocated;
    while ((allocated = ::fallocate(fd, 0, 0, size)) != 0 && errno == EINTR) {
    }
    if (allocated != 0 && errno != EOPNOTSUPP) error = errno;
  }
  if (error == 0 && size > old_size)
    error = write_at(fd, old_size, contents.substr(static_cast<std::size_t>(old_size)));
  if (error == 0) return {};
  std::string text = os_error_text(error);
  struct stat st {};
  const bool grown = ::fstat(fd, &st) != 0 || st.st_size > old_size;
  if (grown && ::ftruncate(fd, old_size) != 0) {
    text += "; the old content is kept, but the file could not be cut back to its " +
            std::to_string(old_size) + " bytes: " + os_error_text(errno);
  }
  return Err(std::move(text));
}

// Rewrites a regular file where it is, in the caller's turn on it, keeping its old content until
// the new content is known to fit (a full disk, a quota or the size limit refuse it before a
// byte of the old is overwritten), and ending with the file cut to the new content's length
// (whatever a program that does not take turns appended meanwhile); a failure after the new
// content is known to fit says the file was partly rewritten.
Status rewrite_in_place(ProcessLocalFd fd, std::string_view contents) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_with(errno);
  if (auto room = make_room(fd.get(), st.st_size, contents); !room) return room;
  const auto kept = static_cast<std::size_t>(st.st_size);
  int error = write_at(fd.get(), 0, contents.substr(0, std::min(contents.size(), kept)));
  if (error == 0 && ::ftruncate(fd.get(), static_cast<off_t>(contents.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  const int closed = fd.close();
  if (error == 0) error = closed;
  if (error != 0) return Err(os_error_text(error) + "; the file was partly rewritten");
  return {};
}

// The whole write once the caller has the runtime's turn on `target` (the end of the path's
// links), given what opening it for writing answered: a missing file is created, a regular file
// replaced (or rewritten in place where it must be) while `opened` still holds it, and anything
// else takes the text as it comes.
Status write_whole(const fs::path& target, Result<ProcessLocalFd, core::OpenLockedFailure> opened,
                   std::string_view contents) {
  if (!opened) {
    if (opened.error().error != ENOENT) return Err(std::move(opened.error().reason));
    auto created = replace_file(target, contents);
    if (!created) return fail_with(created.error().error);
    return {};
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail_with(errno);
  if (!S_ISREG(st.st_mode)) return write_and_close(std::move(*opened), contents);
  auto replaced = replace_file(target, contents, OwnerRule::keep_or_fail);
  if (!replaced && must_write_in_place(replaced.error()))
    return rewrite_in_place(std::move(*opened), contents);
  if (!replaced) return fail_with(replaced.error().error);
  return {};
}

// "<reason>; <n> of <size> bytes were appended" once some of them landed.
std::string append_failure_text(int error, std::size_t written, std::size_t size) {
  std::string text = os_error_text(error);
  if (written == 0) return text;
  return text + "; " + std::to_string(written) + " of " + std::to_string(size) +
         " bytes were appended";
}

// Reads from the descriptor until its end or until more than `cap` bytes have come.
Result<std::string> read_up_to(int fd, std::size_t cap) {
  std::string text;
  char buffer[65536];
  while (text.size() <= cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size() + 1));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A regular file's whole contents as UTF-8. Anything else is refused before a byte is read: a
// FIFO could block forever, a device could stream without end.
Result<std::string> read_utf8_from(int fd) {
  struct stat st {};
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error != 0) return Err(os_error_text(error));
  if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
  auto text = read_up_to(fd, std::numeric_limits<std::size_t>::max() - 1);
  if (text && !core::is_valid_utf8(*text))
    return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

Result<ProcessLocalFd> open_for_reading(const fs::path& path, bool in_turn) {
  auto fd = open_where_it_is(path, O_RDONLY, in_turn);
  if (!fd) return Err(std::move(fd.error().reason));
  return std::move(*fd);
}

}  // namespace

std::optional<std::string_view> text_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::string_view> required_text_param(const ir::Map& parameters, std::string_view name) {
  if (auto text = text_param(parameters, name)) return *text;
  return Err("missing '" + std::string(name) + "' parameter");
}

std::optional<std::uint64_t> count_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in code may hold a non-negative integer signed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool flag_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Result<fs::path> resolve_tool_path(std::string_view path) {
  if (auto refused = core::nul_in_path_error(path)) return Err(std::move(*refused));
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Err("failed to resolve working directory: " + os_error_text(ec.value()));
  return cwd / given;
}

std::string path_text(const fs::path& path) {
  return core::decode_utf8_lossy(path.native());
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto fd = open_for_reading(path, false);
  if (!fd) return Err(std::move(fd).error());
  return read_utf8_from(fd->get());
}

std::optional<std::string> read_small_regular_text_file(const fs::path& path, std::size_t cap) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  // Non-blocking, and checked again once open: what was a regular file when
  // looked at may have been swapped for a FIFO or a device since.
  auto fd = open_for_reading(path, false);
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > cap)
    return std::nullopt;
  auto text = read_up_to(fd->get(), cap);
  if (!text || text->size() > cap || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Status replace_or_write_in_place(const fs::path& path, std::string_view contents) {
  auto target = write_target(path);
  if (!target) return Err(std::move(target).error());
  // What is there must be writable by the process itself, as for an append: a file it may not
  // write is refused, never replaced by a file of its own.
  return write_whole(*target, open_where_it_is(*target, O_WRONLY, true), contents);
}

Result<FileEdit> FileEdit::open(const fs::path& path) {
  auto turn = open_for_reading(path, true);
  if (!turn) return Err(std::move(turn).error());
  auto text = read_utf8_from(turn->get());
  if (!text) return Err(std::move(text).error());
  return FileEdit(path, std::move(*turn), std::move(*text));
}

Status FileEdit::write(std::string_view contents) {
  auto target = write_target(path_);
  if (!target) return Err(std::move(target).error());
  Status written = write_whole(*target, open_where_it_is(*target, O_WRONLY, false), contents);
  turn_.reset();
  return written;
}

Result<void, AppendFailure> append_to_file(const fs::path& path, std::string_view contents) {
  auto fd = open_where_it_is(path, O_WRONLY | O_APPEND | O_CREAT, true);
  if (!fd) return Err(AppendFailure{true, std::move(fd.error().reason)});
  // One write call for the whole text where the system takes it, in the file's turn: that is
  // what keeps concurrent appends whole, and out of the way of whole writes and edits.
  const core::WriteOutcome outcome = core::write_fully_counted(fd->get(), contents);
  const int closed = fd->close();
  if (outcome.error != 0) {
    return Err(
        AppendFailure{false, append_failure_text(outcome.error, outcome.written, contents.size())});
  }
  if (closed != 0) return Err(AppendFailure{false, os_error_text(closed)});
  return {};
}

}  // namespace kel::engine
