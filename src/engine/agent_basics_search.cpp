// list_dir, find_files and grep_files: one directory's listing, file names
// matched by a glob, and lines matched by a regular expression.
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <memory>

#include "core/unicode.h"
#include "core/utf8.h"
#include "engine/agent_basics.h"
#include "engine/agent_basics_support.h"
#include "engine/agent_basics_walk.h"

namespace kel::engine {
namespace {

namespace fs = std::filesystem;

// Used when max_results is absent or not a non-negative integer; an explicit 0 is kept.
constexpr std::uint64_t kDefaultMaxResults = 50;
// In bytes, inclusive: a file of exactly this size is still searched, a larger one is skipped
// without notice.
constexpr std::size_t kGrepSizeCap = 524'288;

// Compared exactly and without the dot, so "README.MD" is not searched.
constexpr std::array<std::string_view, 27> kSearchedExtensions = {
    "c",   "h",   "cc",  "cs",  "go",   "js",   "kt",   "md",   "py",
    "rb",  "rs",  "sh",  "ts",  "cpp",  "css",  "ini",  "jsx",  "sql",
    "tsx", "txt", "xml", "yml", "html", "java", "json", "toml", "yaml"};

// Patterns come from models: linear-time matching, and no log output.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // A bad pattern still yields an object, so callers must check ok() before matching with it.
  return std::make_unique<RE2>(pattern, options);
}

// A glob as a regular expression: "*" any run of characters, "?" exactly
// one character, everything else literal.
std::string glob_to_regex(std::string_view glob) {
  // The flag lets "." match a line feed too, which a file name may contain. "*.c" becomes
  // "(?s).*\.c"; no anchors are added, so the caller has to use a full match.
  std::string regex = "(?s)";
  for (std::size_t at = 0; at < glob.size();) {
    const std::size_t length = core::decode_utf8_at(glob, at).length;
    const std::string_view ch = glob.substr(at, length);
    if (ch == "*") {
      regex += ".*";
    } else if (ch == "?") {
      regex += ".";
    } else {
      regex += RE2::QuoteMeta(ch);
    }
    at += length;
  }
  return regex;
}

// The text after the last dot of the name; a name whose only dot leads it
// (".bashrc") has none.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz", and a name ending in a dot gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_searched_file(const fs::path& path) {
  // Kept in a local because the extension is a view into it.
  const fs::path name = path.filename();
  const std::string_view ext = extension_of(name.native());
  for (std::string_view known : kSearchedExtensions) {
    if (ext == known) return true;
  }
  return false;
}

json::Value found_list(json::Value items, std::string_view name, std::uint64_t max_results) {
  json::Value result = json::Value::object();
  // Read before the list is moved away below.
  const std::uint64_t count = items.size();
  result["count"] = count;
  result[std::string(name)] = std::move(items);
  // Reaching the limit is enough: exactly 50 hits with a limit of 50 report true, whether or not
  // more exist.
  result["truncated"] = count >= max_results;
  return result;
}

json::Value entry_object(const fs::path& dir, const DirEntry& entry) {
  json::Value object = json::Value::object();
  // The raw bytes are kept for lstat; the lossy text in the object might not name the file.
  const fs::path path = dir / entry.name;
  object["is_dir"] = entry.kind == EntryKind::directory;
  object["name"] = core::decode_utf8_lossy(entry.name);
  object["path"] = path_text(path);
  struct stat st {};
  // lstat does not follow links. Other kinds of entry, and a failed lstat, get a null size.
  const bool sized = entry.kind == EntryKind::other && ::lstat(path.c_str(), &st) == 0;
  object["size_bytes"] =
      sized ? json::Value(static_cast<std::uint64_t>(st.st_size)) : json::Value(nullptr);
  return object;
}

// The parameters find_files and grep_files share, read before anything else.
struct TreeSearch {
  // A view into the parameters, so it must be compiled before they go away; the runs keep only the
  // compiled pattern.
  std::string_view pattern;
  fs::path root;
  std::uint64_t max_results;
};

Result<TreeSearch> read_tree_search(const ir::Map& parameters) {
  auto pattern = required_text_param(parameters, "pattern");
  if (!pattern) return Err(std::move(pattern).error());
  // A path that is missing or not a string means the working directory.
  const std::string_view root_param = text_param(parameters, "path").value_or(".");
  const std::uint64_t max_results =
      count_param(parameters, "max_results").value_or(kDefaultMaxResults);
  auto root = resolve_tool_path(root_param);
  if (!root) return Err(std::move(root).error());
  return TreeSearch{*pattern, std::move(*root), max_results};
}

// The walk of find_files or grep_files, one step of it per step of the run,
// and what the files visited so far gave, under the name `found_name`. Once
// max_results are found the walk still goes on to its end: a directory it
// cannot read fails the search all the same.
class TreeSearchRun : public BuiltinToolRun {
 public:
  // True asks for another call; false means outcome_ is set. The results are moved out at the end,
  // so no step may follow.
  bool step() final {
    Result<WalkStep> next = walk_.step();
    if (!next) {
      outcome_ = Err(std::move(next).error());
      return false;
    }
    if (next->done) {
      outcome_ = found_list(std::move(found_), found_name_, max_results_);
      return false;
    }
    // A step of the walk need not produce a file.
    if (next->file) visit(*next->file);
    return true;
  }
  ToolOutcome take_outcome() final { return std::move(outcome_); }

 protected:
  TreeSearchRun(TreeSearch search, std::string_view found_name)
      : max_results_(search.max_results), walk_(std::move(search.root)), found_name_(found_name) {}

  // Called once for each file the walk yields, even after the limit is reached, so overrides must
  // check the limit themselves.
  virtual void visit(const fs::path& file) = 0;

  const std::uint64_t max_results_;
  json::Value found_ = json::Value::array();

 private:
  FileWalk walk_;
  // A view, so the name must outlive the run; the subclasses pass string literals.
  std::string_view found_name_;
  ToolOutcome outcome_ = Err(std::string());
};

class FindFilesRun final : public TreeSearchRun {
 public:
  FindFilesRun(TreeSearch search, std::unique_ptr<RE2> name_pattern)
      : TreeSearchRun(std::move(search), "files"), name_pattern_(std::move(name_pattern)) {}

 private:
  void visit(const fs::path& file) override {
    if (found_.size() >= max_results_) return;
    const fs::path name = file.filename();
    if (core::is_valid_utf8(name.native()) && RE2::FullMatch(name.native(), *name_pattern_)) {
      found_.push_back(path_text(file));
    }
  }

  std::unique_ptr<RE2> name_pattern_;
};

class GrepFilesRun final : public TreeSearchRun {
 public:
  GrepFilesRun(TreeSearch search, std::unique_ptr<RE2> line_pattern)
      : TreeSearchRun(std::move(search), "matches"), line_pattern_(std::move(line_pattern)) {}

 private:
  void visit(const fs::path& file) override {
    // The cheap checks come first, so a file that cannot count is never opened.
    if (found_.size() >= max_results_ || !is_searched_file(file)) return;
    const std::optional<std::string> text = read_small_regular_text_file(file, kGrepSizeCap);
    // Unreadable, oversized and non-UTF-8 files are skipped rather than failing the search.
    if (!text) return;
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(*text)) {
      // Counted before the match test, so numbers start at 1 and include lines that do not match.
      ++number;
      // The pattern may match anywhere in a line, but it sees one line at a time, without its
      // ending, so no match spans two lines.
      if (!RE2::PartialMatch(line, *line_pattern_)) continue;
      found_.push_back({{"line", number}, {"path", path_text(file)}, {"text", std::string(line)}});
      // One file can hold more matches than the limit allows, so it is checked after each one.
      if (found_.size() >= max_results_) return;
    }
  }

  std::unique_ptr<RE2> line_pattern_;
};

}  // namespace

ToolOutcome run_list_dir_tool(const ir::Map& parameters) {
  auto dir = resolve_tool_path(text_param(parameters, "path").value_or("."));
  if (!dir) return Err(std::move(dir).error());
  auto entries = read_dir_entries(*dir);
  // A directory that cannot be read fails the whole call; an entry whose size cannot be read only
  // gets a null there.
  if (!entries) return Err(std::move(entries).error());
  json::Value listed = json::Value::array();
  for (const DirEntry& entry : *entries) {
    if (!is_left_out_entry(entry.name)) listed.push_back(entry_object(*dir, entry));
  }
  json::Value result = json::Value::object();
  result["entries"] = std::move(listed);
  result["path"] = path_text(*dir);
  return result;
}

std::unique_ptr<BuiltinToolRun> run_find_files_tool(const ir::Map& parameters) {
  auto search = read_tree_search(parameters);
  if (!search) return finished_tool_run(Err(std::move(search).error()));
  std::unique_ptr<RE2> name_pattern = compile(glob_to_regex(search->pattern));
  // A pattern error is delivered as an already finished run, so the caller handles it like any
  // other outcome.
  if (!name_pattern->ok())
    return finished_tool_run(Err("invalid glob pattern: " + name_pattern->error()));
  return std::make_unique<FindFilesRun>(std::move(*search), std::move(name_pattern));
}

std::unique_ptr<BuiltinToolRun> run_grep_files_tool(const ir::Map& parameters) {
  auto search = read_tree_search(parameters);
  if (!search) return finished_tool_run(Err(std::move(search).error()));
  // The pattern is copied into the compiled object here, before `search` is moved into the run.
  // Nothing is walked until the first step.
  std::unique_ptr<RE2> line_pattern = compile(std::string(search->pattern));
  if (!line_pattern->ok())
    return finished_tool_run(Err("invalid regex pattern: " + line_pattern->error()));
  return std::make_unique<GrepFilesRun>(std::move(*search), std::move(line_pattern));
}

}  // namespace kel::engine
