// The whole-file writers under the kill test, each with a numbered series of documents: writing
// generation k puts document k in the writer's file through the writer the system itself uses,
// and every document names its generation, so a reader can tell which one a file holds and
// compare it byte for byte with what that generation must be. The documents are a few hundred
// kilobytes, so that a kill has a wide window to land inside a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kel::crash_test {

struct WholeFileWriter {
  std::string_view name;
  // The writer's file below the test directory.
  std::filesystem::path (*file)(const std::filesystem::path& dir);
  // Writes generation k over generation k - 1 (which the file holds); false on failure.
  bool (*write)(const std::filesystem::path& dir, std::uint64_t k);
  // The exact text of generation k.
  std::string (*document)(std::uint64_t k);
  // One of the files the system keeps, which only a regular file may hold (the file tools write
  // a FIFO or a device in place instead).
  bool system_file = true;
};

// The generation a document names ("generation <k>;" somewhere in it); none when it names none.
std::optional<std::uint64_t> generation_of(std::string_view text);

// models.json, outcome_profiles.json, key_pool_stats.json, a task file, a memory file, and the
// targets of the write_file and edit_file tools.
std::span<const WholeFileWriter> whole_file_writers();
const WholeFileWriter* find_whole_file_writer(std::string_view name);

}  // namespace kel::crash_test
