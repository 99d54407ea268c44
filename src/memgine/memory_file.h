// The memory file: one JSON array, written indented (two spaces), of one
// object per fact, skill and superseded skill node in node order, keys
// sorted: "body", "content_type" ("natural_language", "code" or
// "structured_data"), "kind" ("skill", "superseded_skill", "constraint" or
// "pattern") and "subject"; a skill entry (of either kind) also holds
// "supersedes", the position of the entry of the version it replaced, and
// "trigger", the position of its trigger entry, when it has them. Nodes of
// other kinds are left out.
//
// Loading replaces the whole memory (only once the file has been read and
// parsed) and ingests every entry as a fact with the id "loaded-<position>",
// restoring the stored content type (code gets back the language that
// detection finds in its text, as ingestion found it). An entry of kind
// "skill" or "superseded_skill" whose body reads as a skill record comes back
// as that skill, with its stats, scope and version, superseded or not, with
// its "supersedes" link; its trigger entry is not loaded as a fact, since
// restoring the skill makes its trigger again (in a file without "trigger"
// links, every "skill_trigger:<name>" entry of a restored skill's name is
// passed over). Entries that are not objects are facts with empty texts.
// Saving is atomic: the old file or the new one, never a torn one.
//
// Reading takes each entry straight into views of the text as it is parsed
// (the owned MemoryEntry form is made from those), with the generic reader's
// rules and texts: any JSON array is a memory file, every value in it is
// checked (nesting depth included) as if it were kept, and the first problem
// in text order is the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "memgine/memgine.h"
#include "memgine/slot_allocator.h"

namespace kel::memgine {

std::string memory_file_text(const Memgine& memgine);
Status write_memory_file(const Memgine& memgine, const std::filesystem::path& path);

// The longest memory file read.
inline constexpr std::size_t kMemoryFileMaxBytes = std::size_t{1} << 30;

// "<path>: <reason>", the path cut as `core::quoted_input` cuts what a caller gave: the form of
// every error about a memory file that does not come from writing it.
std::string memory_file_error(const std::filesystem::path& path, std::string_view reason);

// The file's text, or why it cannot be read: "<path>: " and the system's reason ("No such file
// or directory (os error 2)"), "not a regular file", "larger than the 1024 MiB limit of such a
// file" (it is checked before it is read, as `read_stored_file` does) or "stream did not contain
// valid UTF-8".
Result<std::string> read_memory_file(const std::filesystem::path& path);
// The members of one entry that loading uses, the texts each when it is a
// string and the positions when they are non-negative integers (for a
// repeated key, the last one counts); all none for an entry that is no object.
struct MemoryEntry {
  std::optional<std::string> body, content_type, kind, subject;
  std::optional<std::uint64_t> supersedes, trigger;
  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

// A file's entries in file order; a deque, so that the entries of a large
// file are placed once as they are read, never moved to a larger block.
using MemoryEntries = std::deque<MemoryEntry>;

// The same members as views: a member that is none is a null view
// (data() == nullptr); an empty string is an empty view that is not null.
struct MemoryEntryView {
  std::string_view body, content_type, kind, subject;
  std::optional<std::uint64_t> supersedes, trigger;
};

// A file's entries as views of the text they were read from, and of the
// decoded copies (of strings with escapes) that the list holds itself, so
// that reading copies nothing else. Valid while that text is; move-only, so
// no view ever points into a copy that goes away.
struct MemoryEntryViews {
  std::vector<MemoryEntryView, SlotAllocator<MemoryEntryView>> entries;
  std::deque<std::string> decoded;

  MemoryEntryViews() = default;
  MemoryEntryViews(MemoryEntryViews&&) = default;
  MemoryEntryViews& operator=(MemoryEntryViews&&) = default;
};

// The entries of a memory file's text, or the JSON reader's error text.
Result<MemoryEntryViews> parse_memory_entry_views(std::string_view text);
Result<MemoryEntries> parse_memory_entries(std::string_view text);
// Clears the memory and loads the entries; returns their number.
std::size_t load_memory_entry_views(Memgine& memgine, std::span<const MemoryEntryView> entries);
std::size_t load_memory_entries(Memgine& memgine, MemoryEntries entries);

}  // namespace kel::memgine
