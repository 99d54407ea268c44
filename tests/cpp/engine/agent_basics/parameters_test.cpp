// What the built-in tools share: dispatch by name, path resolution and the
// definitions list.
#include <unistd.h>

#include "tool_tree.h"

namespace kel::engine::testing {
namespace {

namespace fs = std::filesystem;

// A name counts as built in when the returned optional holds something, whatever the outcome
// inside it. The refused names show that matching is exact in case and trailing space, and that
// infer and memory.consolidate are not handled by this function.
TEST(BuiltinTools, OnlyTheSevenNamesAreBuiltIn) {
  for (const char* name : {"Read_file", "read_file ", "infer", "", "memory.consolidate"}) {
    EXPECT_FALSE(run_builtin_tool(name, {}).has_value()) << name;
  }
  EXPECT_TRUE(run_builtin_tool("calculate", {}).has_value());
}

TEST(BuiltinTools, DefinitionsInRegistrationOrder) {
  const std::vector<ToolDefinition> defs = agent_basics_tool_schemas();
  std::vector<std::string> seen;
  for (const ToolDefinition& d : defs) {
    // Each definition is folded into one string, so a single comparison covers order, category and
    // flags. In "write_file:filesystem:11" the first digit is modifies_files and the second
    // requires_confirmation; a definition carrying a note would end in "note" and fail the match.
    seen.push_back(d.schema.name + ":" + d.category + ":" + (d.modifies_files ? "1" : "0") +
                   (d.requires_confirmation ? "1" : "0") + (d.note ? "note" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"read_file:filesystem:00", "list_dir:filesystem:00",
                                            "find_files:filesystem:00", "grep_files:filesystem:00",
                                            "calculate:utility:00", "write_file:filesystem:11",
                                            "edit_file:filesystem:11"}));
}

// Runs `body` with the working directory changed, and changes it back.
template <class Body>
void in_directory(const fs::path& dir, Body body) {
  // The working directory belongs to the whole process. Without putting it back, later tests would
  // resolve relative paths against a tree that has been deleted.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

TEST(BuiltinTools, RelativePathsJoinTheWorkingDirectoryUnnormalised) {
  TempTree tree;
  tree.write("d/f.txt", "x");
  in_directory(tree.path("d"), [&] {
    // Read back from the system rather than taken from the tree, because the temporary directory
    // may be reached through a symbolic link and the current path is then spelled differently.
    const std::string cwd = fs::current_path().string();
    const std::string out = call("read_file", {{"path", "../d/f.txt"}});
    EXPECT_NE(out.find(R"("path":)" + quoted(cwd + "/../d/f.txt")), std::string::npos) << out;
    const std::string listed = call("list_dir", {{"path", 5}});  // not a string: the default "."
    EXPECT_NE(listed.find(R"("path":)" + quoted(cwd + "/.") + "}"), std::string::npos) << listed;
  });
}

TEST(BuiltinTools, RemovedWorkingDirectoryFailsOnlyRelativePaths) {
  TempTree tree;
  const std::string file = tree.write("f.txt", "x");
  fs::create_directories(tree.path("gone"));
  in_directory(tree.path("gone"), [&] {
    fs::remove(fs::current_path());
    EXPECT_EQ(call("read_file", {{"path", "f.txt"}}),
              "error: failed to resolve working directory: No such file or directory (os error 2)");
    EXPECT_EQ(call("calculate", {{"expression", "1"}}), R"({"result":1.0})");
    // Searching backwards from position 0 finds "error" just at the very start, so npos means the
    // call did not fail. An absolute path needs no working directory.
    EXPECT_EQ(call("read_file", {{"path", file}}).rfind("error", 0), std::string::npos);
    fs::current_path(tree.root());  // somewhere that exists, before the helper returns
  });
}

TEST(BuiltinTools, PathsHoldingNulAreRefusedBeforeTheFileSystem) {
  TempTree tree;
  const std::string file = tree.write("a.txt", "secret");
  // The explicit length of 12 keeps the leading NUL and the 11 characters after it; without it the
  // literal would end at once and add nothing.
  const std::string nul_path = file + std::string("\0/etc/passwd", 12);
  const std::string expected =
      "error: invalid path '" + nul_path + "': file name contained an unexpected NUL byte";
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"read_file", {{"path", nul_path}}},
      {"write_file", {{"path", nul_path}, {"content", "x"}}},
      {"edit_file", {{"path", nul_path}, {"old_text", "secret"}, {"new_text", "x"}}},
      {"list_dir", {{"path", nul_path}}},
      {"find_files", {{"path", nul_path}, {"pattern", "*"}}},
      {"grep_files", {{"path", nul_path}, {"pattern", "s"}}},
  };
  for (const auto& [tool, parameters] : calls) EXPECT_EQ(call(tool, parameters), expected) << tool;
  // Had the path been cut at the NUL, write_file or edit_file would have reached a.txt and left
  // "x" in it.
  EXPECT_EQ(tree.read("a.txt"), "secret");
}

}  // namespace
}  // namespace kel::engine::testing
