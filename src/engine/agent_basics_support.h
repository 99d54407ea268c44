// What the built-in tools share: reading their parameters, resolving paths,
// splitting text into lines, reading and replacing whole files, and the texts
// of operating-system errors.
//
// Parameter readers never fail on a member of the wrong kind: it counts as
// absent. Paths are resolved without normalising anything. Path texts put
// into results and failure texts are valid UTF-8 (ill-formed bytes become
// U+FFFD), so every result can be written as JSON.
// Thread safety: pure, apart from the file-system calls themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os_error.h"
#include "core/per_process.h"
#include "core/result.h"
#include "ir/actions.h"

namespace kel::engine {

// A text member that is a JSON string, else none.
std::optional<std::string_view> text_param(const ir::Map& parameters, std::string_view name);
// A required text member; failure "missing '<name>' parameter".
Result<std::string_view> required_text_param(const ir::Map& parameters, std::string_view name);
// A count member that is a non-negative JSON integer, else none.
std::optional<std::uint64_t> count_param(const ir::Map& parameters, std::string_view name);
// A flag member that is a JSON boolean, else false.
bool flag_param(const ir::Map& parameters, std::string_view name);

// An absolute path stays as it is; a relative one is joined, unnormalised,
// to the working directory. Failure "failed to resolve working directory: {}";
// a path holding NUL is refused with "invalid path '{}': file name contained
// an unexpected NUL byte" before anything touches the file system.
Result<std::filesystem::path> resolve_tool_path(std::string_view path);

// The path as UTF-8 text for results and messages.
std::string path_text(const std::filesystem::path& path);

// The system's description of an error number: "<reason> (os error N)".
using core::os_error_text;

// Lines end at each line feed; a carriage return just before it is dropped;
// a final line without a line feed counts; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The whole of a regular file as UTF-8 text, or the system's error text.
// Invalid UTF-8 gives "stream did not contain valid UTF-8"; a FIFO, a device
// or a socket gives "not a regular file" before anything is read.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The text of a regular file (through links) of at most `cap` bytes that is
// valid UTF-8; none for anything else or any failure. Never blocks on a FIFO
// or a device and never reads more than `cap` + 1 bytes.
std::optional<std::string> read_small_regular_text_file(const std::filesystem::path& path,
                                                        std::size_t cap);

// Whole-file writes, appends and edits take turns: each holds the runtime's turn on the file
// (core::open_locked, an exclusive lock of the file itself) from its open to its end, an edit
// from before its read until its write is done, so that across threads and processes none of
// them lands inside another and an append overlapping an edit or a whole write is never lost.
// Programs that write the file without taking turns are not held back.
//
// Whole-file writes. What exists must be writable by the process itself (as for an append):
// otherwise the write fails and the file keeps its content, owner and mode. A regular file (or
// a missing one) is replaced through a temporary file in the same directory, renamed into
// place, so a reader or a crash sees the old contents or the new ones, never a mix; it keeps
// its permission bits, owner and group. The rename puts a new file under the name: other hard
// links of the old one keep the old contents. A symbolic link keeps pointing where it did: the
// end of its chain is what is written. Where the directory refuses the temporary file or the
// rename (no write permission on it, a sticky directory), or the replacement could not be given
// the file's owner and group, the file is rewritten in place instead: its old content stays
// whole until the new content is known to fit (the disk, a quota and the file-size limit allow
// it; otherwise what the write added is cut off again), it ends cut to exactly the new length,
// and a failure after that point says that the file was partly rewritten. Anything else that
// exists (a FIFO, a device) is written as it is, never replaced. Failures carry the system's
// error text, or "locked by another writer: gave up after <N> ms" when the turn never came.
Status replace_or_write_in_place(const std::filesystem::path& path, std::string_view contents);

// An edit of a whole file: `open` reads it as `read_utf8_file` does, in its turn, which lasts
// until `write` has written the edited text as `replace_or_write_in_place` does, or until the
// edit is dropped.
class FileEdit {
 public:
  static Result<FileEdit> open(const std::filesystem::path& path);
  std::string& text() { return text_; }
  Status write(std::string_view contents);

 private:
  FileEdit(std::filesystem::path path, core::ProcessLocalFd turn, std::string text)
      : path_(std::move(path)), turn_(std::move(turn)), text_(std::move(text)) {}
  std::filesystem::path path_;
  core::ProcessLocalFd turn_;
  std::string text_;
};

// Appends in place: the file (through links) is opened for appending, created when missing, and
// `contents` written at its end in its turn, so appends from other threads and processes each
// land whole and none is lost. The failure says whether opening (the turn included) or writing
// failed; a write that fails after part of `contents` landed says how much did.
struct AppendFailure {
  bool while_opening = false;
  std::string reason;
};
Result<void, AppendFailure> append_to_file(const std::filesystem::path& path,
                                           std::string_view contents);

}  // namespace kel::engine
