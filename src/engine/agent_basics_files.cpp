// read_file, write_file and edit_file: whole-file reads, whole-file
// replacements and a single unique text replacement.
#include <algorithm>
#include <filesystem>

#include "core/unicode.h"
#include "engine/agent_basics.h"
#include "engine/agent_basics_support.h"

namespace kel::engine {
namespace {

namespace fs = std::filesystem;

Err<std::string> file_failure(std::string_view what, const fs::path& path,
                              std::string_view reason) {
  return Err(std::string(what) + " '" + path_text(path) + "': " + std::string(reason));
}

// The lines [offset, offset + limit) of the text, joined by line feeds.
std::string line_window(std::string_view text, std::uint64_t offset,
                        std::optional<std::uint64_t> limit) {
  // The lines are views into `text`, without their line endings. A window therefore drops carriage
  // returns before line feeds and has no final line feed.
  const std::vector<std::string_view> lines = split_lines(text);
  const std::uint64_t n = lines.size();
  const std::uint64_t start = std::min(offset, n);
  // The limit is compared with what is left rather than added to the start, so a huge one cannot
  // overflow. With 5 lines, offset 3 and limit 10 the end is 3 + 2 = 5; offset 9 is clamped to 5
  // and gives an empty text.
  const std::uint64_t end = limit ? start + std::min(*limit, n - start) : n;
  std::string window;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) window.push_back('\n');
    window.append(lines[i]);
  }
  return window;
}

// Non-overlapping occurrences, left to right; the empty needle occurs at
// every character boundary.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  // The loop below would never advance on an empty needle. "ab" has 3 boundaries, an empty text
  // has 1.
  if (needle.empty()) return core::count_utf8_characters(text) + 1;
  std::uint64_t count = 0;
  // Each search resumes behind the previous hit, so "aa" occurs once in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

ToolOutcome run_read_file_tool(const ir::Map& parameters) {
  auto path_param = required_text_param(parameters, "path");
  if (!path_param) return Err(std::move(path_param).error());
  // An offset that is absent, negative or not an integer counts as 0, the first line.
  const std::uint64_t offset = count_param(parameters, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = count_param(parameters, "limit");
  auto path = resolve_tool_path(*path_param);
  if (!path) return Err(std::move(path).error());

  auto text = read_utf8_file(*path);
  if (!text) return file_failure("failed to read file", *path, text.error());
  json::Value result = json::Value::object();
  // Without a window the text is returned byte for byte. The size and line count below describe
  // the whole file in both cases.
  result["content"] = (offset == 0 && !limit) ? *text : line_window(*text, offset, limit);
  result["path"] = path_text(*path);
  result["size_bytes"] = static_cast<std::uint64_t>(text->size());
  result["total_lines"] = static_cast<std::uint64_t>(split_lines(*text).size());
  return result;
}

ToolOutcome run_write_file_tool(const ir::Map& parameters) {
  auto path_param = required_text_param(parameters, "path");
  if (!path_param) return Err(std::move(path_param).error());
  auto content = required_text_param(parameters, "content");
  if (!content) return Err(std::move(content).error());
  // All parameters are read before the disk is touched, so a bad call creates nothing. Empty
  // content is accepted; only a missing or non-string one is refused.
  const bool append = flag_param(parameters, "append");
  auto path = resolve_tool_path(*path_param);
  if (!path) return Err(std::move(path).error());

  if (path->has_parent_path()) {
    std::error_code ec;
    // Directories that already exist are not an error. Those made here stay even if the write then
    // fails.
    fs::create_directories(path->parent_path(), ec);
    if (ec)
      return file_failure("failed to create parent dir", path->parent_path(),
                          os_error_text(ec.value()));
  }
  if (append) {
    auto appended = append_to_file(*path, *content);
    if (!appended) {
      const AppendFailure& f = appended.error();
      return file_failure(f.while_opening ? "failed to open file" : "failed to append file", *path,
                          f.reason);
    }
  } else if (auto written = replace_or_write_in_place(*path, *content); !written) {
    return file_failure("failed to write file", *path, written.error());
  }
  json::Value result = json::Value::object();
  result["append"] = append;
  // The length of the given content, not of the resulting file, which may be longer after an
  // append.
  result["bytes_written"] = static_cast<std::uint64_t>(content->size());
  result["path"] = path_text(*path);
  return result;
}

ToolOutcome run_edit_file_tool(const ir::Map& parameters) {
  auto path_param = required_text_param(parameters, "path");
  if (!path_param) return Err(std::move(path_param).error());
  auto old_text = required_text_param(parameters, "old_text");
  if (!old_text) return Err(std::move(old_text).error());
  auto new_text = required_text_param(parameters, "new_text");
  if (!new_text) return Err(std::move(new_text).error());
  auto path = resolve_tool_path(*path_param);
  if (!path) return Err(std::move(path).error());

  // Opening takes the file's turn and holds it until the write ends or `edit` is destroyed by an
  // early return, so writers that take turns cannot slip in between reading and writing.
  auto edit = FileEdit::open(*path);
  if (!edit) return file_failure("failed to read file", *path, edit.error());
  std::string& text = edit->text();
  // An empty old_text is unique only in an empty file, where the edit simply puts new_text in.
  const std::uint64_t count = count_occurrences(text, *old_text);
  if (count == 0) return Err("old_text not found in '" + path_text(*path) + "'");
  if (count > 1) {
    return Err("old_text found " + std::to_string(count) + " times in '" + path_text(*path) +
               "' and must match uniquely");
  }
  // The count of 1 guarantees that find succeeds here.
  text.replace(text.find(*old_text), old_text->size(), *new_text);
  if (auto written = edit->write(text); !written) {
    return file_failure("failed to write file", *path, written.error());
  }
  json::Value result = json::Value::object();
  // Lines are counted as split_lines sees them: "a\nb\n" is 2, and deleting text reports 0 new
  // lines.
  result["diff_summary"] = "replaced " + std::to_string(split_lines(*old_text).size()) +
                           " lines with " + std::to_string(split_lines(*new_text).size()) +
                           " lines";
  result["edit"] = path_text(*path);
  return result;
}

}  // namespace kel::engine
