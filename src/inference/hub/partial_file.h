// A file being downloaded or copied, under a temporary name until complete.
//
// `PartialFile::create` makes an exclusive file with an unpredictable name
// (".<name>.incomplete-XXXXXX") beside the final path. Bytes are appended
// with `append`, which also feeds a SHA-256 of everything written when the
// file was created with `hashed`. `publish`
// gives the file its final name only when no file of that name exists: a
// file that appeared meanwhile is kept, and the temporary one removed. A
// partial file that is never published is removed when it goes, so a cut
// transfer leaves nothing under the final name.
//
// All operations block (file I/O); callers run them on the blocking pool.
// Errors are "<reason> (os error N)" texts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kel::inference::hub {

class PartialFile {
 public:
  static Result<PartialFile> create(const std::filesystem::path& final_path, bool hashed);
  PartialFile(PartialFile&&) noexcept;
  PartialFile& operator=(PartialFile&&) noexcept;
  ~PartialFile();

  Status append(std::string_view bytes);
  // The two halves of `append`, which may run at once on two threads as
  // long as each is called in the order of the bytes.
  Status write(std::string_view bytes);
  void hash(std::string_view bytes);
  // Appends the rest of the open file `source` (copied inside the kernel).
  Status append_file(int source);
  // The lower-case hex SHA-256 of the bytes appended so far (hashed files).
  std::string sha256_hex() const;
  // Flushes, closes and links the file to its final name; true when it was
  // placed, false when a file of that name already existed (and stays).
  Result<bool> publish();
  // Removes the partial file now, rather than when the last owner lets go.
  void discard();

 private:
  struct State;
  explicit PartialFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Copies `source` (following links) to `destination` through a partial file;
// an existing destination is left as it is.
Status copy_file_no_replace(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

}  // namespace kel::inference::hub
