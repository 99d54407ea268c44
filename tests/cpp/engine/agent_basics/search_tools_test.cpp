// list_dir, find_files and grep_files on a private temporary tree holding
// left-out entries, a CRLF file, a file over the size cap, a FIFO, a
// symbolic-link loop and a name that is not UTF-8.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/odd_files.h"
#include "tool_tree.h"

namespace kel::engine::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The test framework builds a new fixture object for each test, so files that a test adds to the
// tree do not reach the next one, and the tree's destructor removes them all.
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write(".git/config.txt", "needle in git\n");
    tree.write("target/out.txt", "needle in target\n");
    tree.write("node_modules/m.js", "needle in node_modules\n");
    tree.write("src/__pycache__/c.py", "needle in cache\n");
    tree.write("src/main.rs", "use std;\n\nfn main() {\n}\n");
    tree.write("src/crlf.txt", "needle one\r\nplain\r\nneedle two\r\n");
    // 7 + 600,000 bytes is above the 524,288-byte cap, so the needle on its first line must not be
    // found.
    tree.write("src/big.txt", "needle\n" + std::string(600'000, 'x'));
    // 524,281 + 7 = 524,288 bytes. A file of exactly the cap is still searched, which pins the
    // comparison at its edge.
    tree.write("src/exact.txt", std::string(524'281, 'y') + "needle\n");  // exactly the cap
    tree.write("src/notes.markdown", "needle\n");
    tree.write("src/Makefile", "needle\n");
    tree.write("src/app.PY", "needle\n");
    tree.write("src/latin1.txt", "needle caf\xE9\n");
    // The byte FF can never occur in UTF-8. The three tools treat this name differently:
    // find_files skips the file, while list_dir and grep_files report it with a replacement
    // character.
    tree.write("src/name\xFF.txt", "needle odd\n");
    ::mkfifo(tree.path("src/pipe.txt").c_str(), 0600);
    // The link leads from src back to the root of the tree, so a walk that followed it would visit
    // the same directories again and again.
    fs::create_directory_symlink("..", tree.path("src/loop"));
    fs::create_symlink("main.rs", tree.path("src/link.rs"));
  }

  // The "path" members of a result list, relative to the tree.
  std::multiset<std::string> relative_paths(const Value& list, const char* key = nullptr) const {
    // A multiset keeps duplicates, so a file reported twice fails the comparison instead of
    // vanishing in it.
    std::multiset<std::string> out;
    const std::string prefix = tree.root().string() + "/";
    for (const Value& item : list) {
      const std::string p = key ? item[key].get<std::string>() : item.get<std::string>();
      // A path outside the tree is kept whole, so that it shows up as a mismatch rather than being
      // cut at the wrong place.
      out.insert(p.substr(0, prefix.size()) == prefix ? p.substr(prefix.size()) : p);
    }
    return out;
  }

  Value ok(std::string_view tool, const Value& p) {
    const std::string out = call(tool, p);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    return json::parse_value(out).value();
  }

  TempTree tree;
};

TEST_F(SearchTree, ListDirLeavesOutHiddenAndBuildEntries) {
  tree.write("top/.hidden", "");
  tree.write("top/a.txt", "12345");
  fs::create_directories(tree.path("top/src"));
  fs::create_directories(tree.path("top/target"));
  fs::create_symlink("a.txt", tree.path("top/ln"));
  const std::string dir = tree.path("top");
  Value out = ok("list_dir", {{"path", dir}});
  EXPECT_EQ(out["path"], dir);
  std::vector<std::string> entries;
  for (const Value& e : out["entries"]) entries.push_back(json::to_compact(e));
  // Directory order is up to the file system, so the entries are sorted before they are compared.
  // The expected list shows that a link is listed but not followed: its size is null, although
  // a.txt behind it has 5 bytes.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         R"({"is_dir":false,"name":"a.txt","path":)" + quoted(dir + "/a.txt") +
                             R"(,"size_bytes":5})",
                         R"({"is_dir":false,"name":"ln","path":)" + quoted(dir + "/ln") +
                             R"(,"size_bytes":null})",
                         R"({"is_dir":true,"name":"src","path":)" + quoted(dir + "/src") +
                             R"(,"size_bytes":null})",
                     }));
}

TEST_F(SearchTree, ListDirNamesAndFailures) {
  Value out = ok("list_dir", {{"path", tree.path("src")}});
  std::set<std::string> names;
  for (const Value& e : out["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_TRUE(names.count("name\xEF\xBF\xBD.txt")) << "invalid UTF-8 becomes U+FFFD";
  // Listing a FIFO does not open it, so its name can appear without waiting for a writer.
  EXPECT_TRUE(names.count("pipe.txt"));
  EXPECT_FALSE(names.count("__pycache__"));

  const std::string file = tree.path("src/main.rs");
  EXPECT_EQ(call("list_dir", {{"path", file}}),
            "error: failed to read dir '" + file + "': Not a directory (os error 20)");
}

TEST_F(SearchTree, FindFilesMatchesWholeNamesByGlob) {
  tree.write("g/main.rs", "");
  tree.write("g/main.RS", "");
  tree.write("g/main.rs.bak", "");
  tree.write("g/a.py", "");
  tree.write("g/ab.py", "");
  tree.write("g/a+b.txt", "");
  tree.write("g/aab.txt", "");
  tree.write("g/\xC3\xA9.py", "");
  // The glob knows * and ?, and the other characters tried here stand for themselves. Read as a
  // regular expression, "a+b.txt" would match aab.txt and miss a+b.txt; read as a character class,
  // "[a].py" would match a.py, yet it finds nothing. Case counts too: *.rs leaves out main.RS.
  const struct {
    std::string pattern;
    std::multiset<std::string> found;
  } cases[] = {
      {"*.rs", {"g/main.rs"}},
      {"?.py", {"g/a.py", "g/\xC3\xA9.py"}},  // one character, not one byte
      {"a+b.txt", {"g/a+b.txt"}},
      {"*",
       {"g/main.rs", "g/main.RS", "g/main.rs.bak", "g/a.py", "g/ab.py", "g/a+b.txt", "g/aab.txt",
        "g/\xC3\xA9.py"}},
      {"[a].py", {}},
  };
  for (const auto& c : cases) {
    Value out = ok("find_files", {{"pattern", c.pattern}, {"path", tree.path("g")}});
    EXPECT_EQ(relative_paths(out["files"]), c.found) << c.pattern;
    EXPECT_EQ(out["count"], c.found.size());
  }
}

TEST_F(SearchTree, FindFilesWalksWithoutLinksOrLeftOutEntries) {
  Value out = ok("find_files", {{"pattern", "*"}, {"path", tree.root().string()}});
  EXPECT_EQ(relative_paths(out["files"]),
            (std::multiset<std::string>{"src/main.rs", "src/crlf.txt", "src/big.txt",
                                        "src/exact.txt", "src/notes.markdown", "src/Makefile",
                                        "src/app.PY", "src/latin1.txt", "src/pipe.txt"}))
      << "the non-UTF-8 name is skipped, the loop and the link are not followed";
  // The start path itself is not checked against the left-out names: a file inside .git is found
  // when it is named directly, though a walk from the root passes that directory by.
  const std::string hidden = tree.path(".git/config.txt");
  EXPECT_EQ(call("find_files", {{"pattern", "*.txt"}, {"path", hidden}}),
            R"({"count":1,"files":[)" + quoted(hidden) + R"(],"truncated":false})");
}

TEST_F(SearchTree, AStartPathThatIsNoDirectoryIsTheOneFileWalked) {
  std::vector<std::string> paths = {tree.path("src/pipe.txt")};
  // Creating a device node usually needs privileges, so that path joins the list just when it
  // could be made; the FIFO is tested either way.
  if (kel::testing::make_special_file(tree.path("null"), "device"))
    paths.push_back(tree.path("null"));
  for (const std::string& path : paths) {
    EXPECT_EQ(call("find_files", {{"pattern", "*"}, {"path", path}}),
              R"({"count":1,"files":[)" + quoted(path) + R"(],"truncated":false})");
    // An empty pattern matches any line, so a count of 0 must come from the file not being read.
    // Opening a FIFO for reading would otherwise block until a writer came.
    EXPECT_EQ(call("grep_files", {{"pattern", ""}, {"path", path}}),
              R"({"count":0,"matches":[],"truncated":false})")
        << "grep reads regular files only";
  }
}

TEST_F(SearchTree, ResultLimits) {
  for (int i = 0; i < 6; ++i) tree.write("six/f" + std::to_string(i) + ".md", "hit\n");
  const std::string six = tree.path("six");
  // Six files give one result each. Truncated means that the limit was reached, not passed: 6 of 6
  // already reports true, and 7 reports false. Negative, fractional and string values do not limit
  // the result; 2.5, for example, is not rounded to 2.
  const struct {
    Value max_results;
    std::uint64_t count;
    bool truncated;
  } cases[] = {{5, 5, true},   {6, 6, true},    {7, 6, false},   {0, 0, true},
               {-1, 6, false}, {2.5, 6, false}, {"10", 6, false}};
  for (const auto& c : cases) {
    for (const char* tool : {"find_files", "grep_files"}) {
      Value p = {{"pattern", std::string(tool) == "find_files" ? "*.md" : "hit"}, {"path", six}};
      p["max_results"] = c.max_results;
      Value out = ok(tool, p);
      EXPECT_EQ(out["count"], c.count) << tool << " " << json::to_compact(c.max_results);
      EXPECT_EQ(out["truncated"], c.truncated) << tool << " " << json::to_compact(c.max_results);
    }
  }
}

// Absent from the result are the file over the cap, the content that is not UTF-8, the names
// notes.markdown, Makefile and app.PY, the link, and whatever lies in left-out directories.
TEST_F(SearchTree, GrepReadsOnlySmallRegularSourceFiles) {
  Value out = ok("grep_files", {{"pattern", "needle"}, {"path", tree.root().string()}});
  std::multiset<std::string> lines;
  for (const Value& m : out["matches"]) {
    // The path is wrapped in a one-element array so that relative_paths can shorten it like a list
    // of files.
    lines.insert(*relative_paths(Value::array({m["path"]})).begin() + ":" +
                 std::to_string(m["line"].get<int>()) + ":" + m["text"].get<std::string>());
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       "src/crlf.txt:1:needle one", "src/crlf.txt:3:needle two",
                       "src/name\xEF\xBF\xBD.txt:1:needle odd",
                       "src/exact.txt:1:" + std::string(524'281, 'y') + "needle"}));
}

TEST_F(SearchTree, GrepReportsLineNumbersAndWholeLines) {
  const std::string main = tree.path("src/main.rs");
  EXPECT_EQ(call("grep_files", {{"pattern", "fn main"}, {"path", main}}),
            R"({"count":1,"matches":[{"line":3,"path":)" + quoted(main) +
                R"(,"text":"fn main() {"}],"truncated":false})");
}

TEST_F(SearchTree, PatternFailures) {
  EXPECT_EQ(call("grep_files", {{"pattern", "(unclosed"}, {"path", tree.path("src")}}),
            "error: invalid regex pattern: missing ): (unclosed");
  // The length of a glob is bounded by what its compiled form may take up. Going over that is an
  // ordinary failure of the call, not an empty result.
  EXPECT_EQ(
      call("find_files", {{"pattern", std::string(100'000, '?')}, {"path", tree.path("src")}}),
      "error: invalid glob pattern: pattern too large - compile failed");
  EXPECT_EQ(call("grep_files", {{"path", tree.path("src")}}), "error: missing 'pattern' parameter");
  // A pattern that is not a string is reported as missing, not as having a wrong type.
  EXPECT_EQ(call("find_files", {{"pattern", 1}}), "error: missing 'pattern' parameter");
  const std::string missing = tree.path("absent");
  EXPECT_EQ(call("grep_files", {{"pattern", "x"}, {"path", missing}}),
            "error: failed to read dir '" + missing + "': No such file or directory (os error 2)");
}

// While alive, this thread's permission checks bind even a privileged
// process: the capabilities that override file permissions are taken out of
// its effective set (they stay permitted, and are put back at the end).
class PermissionsBinding {
 public:
  PermissionsBinding() {
    // When the capabilities cannot be read nothing has been changed, so active_ stays false and
    // the destructor has nothing to put back.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Version 3 of the interface splits the capability bits over two 32-bit words; both of these
    // have numbers below 32, so the first word holds them. Clearing the effective bits alone is
    // what lets the destructor raise them again, since a thread may do that with permitted ones.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionsBinding() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  // A process id of 0 means the calling thread, so other threads keep their capabilities.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(SearchTree, UnreadableSubdirectoryFailsTheWalk) {
  PermissionsBinding binding;
  // An unprivileged process passes this check as well, because giving up capabilities it does not
  // hold succeeds. The skip is for systems that refuse the calls.
  if (!binding.active()) GTEST_SKIP() << "cannot lower this thread's capabilities";
  const std::string locked = tree.path("src/locked");
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  // One directory that cannot be read fails the whole search; it is not skipped in the way
  // unsuitable files are.
  EXPECT_EQ(call("grep_files", {{"pattern", "x"}, {"path", tree.root().string()}}),
            "error: failed to read dir '" + locked + "': Permission denied (os error 13)");
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace kel::engine::testing
