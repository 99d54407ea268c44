// Whole-file reads and atomic whole-file writes.
//
// `replace_file` writes the text to a new, exclusively created file with an
// unpredictable name in the target's directory (opened close-on-exec, so no
// child process inherits it), flushes it to disk and renames it over the
// target, so a crash leaves either the old file or the new one, never a torn
// one. A file that was there keeps its permission bits and its owner and
// group: where the process may not give them to the replacement, it keeps the
// process's own (`OwnerRule::keep_where_allowed`), or the replacement fails
// before anything is renamed (`OwnerRule::keep_or_fail`). A new file gets the
// usual bits under the process's umask. The directory must exist. The
// temporary file is removed on every failure, which names the step and the
// system's error number. While it is written, the temporary file holds its own
// exclusive `flock` lock, which the kernel drops when the writer closes it or
// dies: that is how a later save tells a file a live writer is filling from one
// a killed writer left.
//
// `write_file_atomically` is the rule for every file the system keeps
// (memory files, statistics, task files, models.json, the cache's refs): the
// path's chain of symbolic links is followed to its end, as `follow_links`
// does, and what lies there is replaced as above only when it is a regular
// file; a missing one is created. A directory, a FIFO, a device or a socket
// is refused with an error naming the path and what it is, and left as it
// is: a link to /dev/null never turns the device into a file. The links stay.
// Before it writes, it removes the temporary files that earlier writes of the
// same file left when they died (".<name>.tmp-XXXXXX" whose lock no one holds;
// never one a live writer is filling). Errors are texts naming the path asked
// for (cut as `core::quoted_input` cuts what a caller gave), never the
// temporary file, and the system's reason.
//
// The forms that take a ContentProducer write contents made piece by piece
// (so a large file never has to be held whole in memory), with the same
// guarantees; the disk starts on each piece as soon as it is written.
//
// `read_stored_file` reads a stored file whole, checked before it is read: it
// is opened without blocking (a FIFO never waits for a writer), anything but
// a regular file is refused, and so is one larger than the cap given for its
// kind (also one that grows past it while being read, of which no more than
// the cap and one byte is read). `read_file_if_exists` does the same with
// error texts naming the path, and tells a file that is not there (none) from
// one that cannot be read (an error).
//
// `read_any_file` reads whatever file a user names, to its end, without those
// checks: a pipe or a device is read too (waiting for its writer), and no cap
// applies, so it is only for files whose kind and size are the caller's to
// choose (an audio file to upload, the output a child process wrote).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kel {

struct ReplaceFailure {
  enum class Step { create_temporary, write, set_owner, set_mode, flush, rename };
  Step step;
  int error;  // the system's error number
};

// Writes one piece of the contents; false once writing has failed, after
// which the producer should stop (the failure is reported by the caller).
using ContentWriter = std::function<bool(std::string_view)>;
// Makes the contents, handing each piece to the writer in order.
using ContentProducer = std::function<void(const ContentWriter&)>;

// What a replacement does when the process may not give it the owner and
// group of the file it replaces.
enum class OwnerRule {
  keep_where_allowed,  // it keeps the process's own, as a file the process created would
  keep_or_fail,        // it fails at `Step::set_owner` and the file stays as it was
};

// Precondition: `target` is a regular file or nothing (not a link to follow).
Result<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                          std::string_view contents,
                                          OwnerRule owner = OwnerRule::keep_where_allowed);
Result<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                          const ContentProducer& produce,
                                          OwnerRule owner = OwnerRule::keep_where_allowed);

// Where a write through `path` lands: the end of its chain of symbolic links
// (a relative link target taken from the link's directory), with the type
// bits (S_IFMT) of what is there, none when nothing is. Fails with the
// system's error number; ELOOP past 40 links, the kernel's own bound.
struct LinkChainEnd {
  std::filesystem::path path;
  std::optional<mode_t> type;
};
Result<LinkChainEnd, int> follow_links(std::filesystem::path path);

Status write_file_atomically(const std::filesystem::path& path, std::string_view contents);
Status write_file_atomically(const std::filesystem::path& path, const ContentProducer& produce);

// The cap of a small stored file: models.json, statistics, task files, tokens, refs.
inline constexpr std::size_t kStoredFileMaxBytes = std::size_t{8} << 20;

struct StoredFileFailure {
  enum class Kind { system, not_regular, too_large };
  Kind kind;
  int error = 0;  // the system's error number, for `system`
};

// "larger than the 8 MiB limit of such a file", "not a regular file", or the system's reason.
std::string stored_file_failure_text(const StoredFileFailure& failure, std::size_t max_bytes);

Result<std::string, StoredFileFailure> read_stored_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Fails with the system's error number.
Result<std::string, int> read_any_file(const std::filesystem::path& path);

// A missing file is none; every other failure reads "cannot read <path>: <why>" (or "cannot
// open <path>: <reason>").
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kStoredFileMaxBytes);

}  // namespace kel
