// read_file, write_file and edit_file on a private temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/odd_files.h"
#include "tool_tree.h"

namespace kel::engine::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Without an effective range the content is returned byte for byte, CRLF included. Once a range
// applies, lines are taken without their endings and joined with a plain newline, so offset 1
// gives b and c separated by \n. An offset of 0 alone still counts as the whole file, and one past
// the last line gives empty content.
TEST(ReadFileTool, SelectsLinesOfACrlfFile) {
  TempTree tree;
  const std::string file = tree.write("crlf.txt", "a\r\nb\r\nc");
  // Size and line count describe the whole file whatever range was asked for, so all cases share
  // this ending.
  const std::string tail = R"(,"path":)" + quoted(file) + R"(,"size_bytes":7,"total_lines":3})";
  // With offset 1 a plain 64-bit sum of offset and limit would wrap to 0 and select nothing.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Value extra;
    std::string content;
  } cases[] = {
      {Value::object(), R"("a\r\nb\r\nc")"},
      {{{"offset", 0}}, R"("a\r\nb\r\nc")"},
      {{{"offset", 1}}, R"("b\nc")"},
      {{{"offset", 0}, {"limit", 0}}, R"("")"},
      {{{"offset", 1}, {"limit", huge}}, R"("b\nc")"},
      {{{"limit", 2}}, R"("a\nb")"},
      {{{"offset", 3}}, R"("")"},
      {{{"offset", -1}, {"limit", "2"}}, R"("a\r\nb\r\nc")"},  // not counts: absent
  };
  for (const Case& c : cases) {
    Value p = c.extra;
    p["path"] = file;
    EXPECT_EQ(call("read_file", p), R"({"content":)" + c.content + tail)
        << json::to_compact(c.extra);
  }
}

// A newline ends a line, and text after the last one counts as a further line. A carriage return
// alone does not break a line, so a\rb is one.
TEST(ReadFileTool, LineCounts) {
  TempTree tree;
  const struct {
    std::string text;
    int lines;
  } cases[] = {{"", 0}, {"\n", 1}, {"a\nb\n", 2}, {"a\nb", 2}, {"\r\n\r\n", 2}, {"a\rb", 1}};
  for (const auto& c : cases) {
    const std::string file = tree.write("f.txt", c.text);
    const Value out = json::parse_value(call("read_file", {{"path", file}})).value();
    EXPECT_EQ(out["total_lines"].get<int>(), c.lines) << c.text;
  }
}

TEST(ReadFileTool, Failures) {
  TempTree tree;
  // E9 starts a three-byte sequence in UTF-8, so at the end of the file it is incomplete.
  const std::string bad = tree.write("latin1.txt", "caf\xE9");
  const std::string missing = tree.path("missing.txt");
  EXPECT_EQ(call("read_file", {{"path", bad}}),
            "error: failed to read file '" + bad + "': stream did not contain valid UTF-8");
  EXPECT_EQ(call("read_file", {{"path", missing}}),
            "error: failed to read file '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(call("read_file", {{"path", 7}}), "error: missing 'path' parameter");
  EXPECT_EQ(
      call("read_file", {{"path", tree.root().string()}}),
      "error: failed to read file '" + tree.root().string() + "': Is a directory (os error 21)");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so the tools
  // must reject it by file type. Both get the same parameters, although only one uses the texts.
  const std::string fifo = tree.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* tool : {"read_file", "edit_file"}) {
    EXPECT_EQ(call(tool, {{"path", fifo}, {"old_text", "a"}, {"new_text", "b"}}),
              "error: failed to read file '" + fifo + "': not a regular file")
        << "never blocks waiting for a writer";
  }
  const std::string zero = tree.path("zero");
  if (kel::testing::make_odd_file(zero, "zero")) {  // mknod may not be allowed here
    EXPECT_EQ(call("read_file", {{"path", zero}}),
              "error: failed to read file '" + zero + "': not a regular file")
        << "never reads an endless device";
  }
}

// Missing parent directories are created, and bytes_written counts bytes rather than characters:
// the one letter é is 2.
TEST(WriteFileTool, WritesAndAppends) {
  TempTree tree;
  const std::string nested = tree.path("x/y/z.txt");
  EXPECT_EQ(call("write_file", {{"path", nested}, {"content", "\xC3\xA9"}}),
            R"({"append":false,"bytes_written":2,"path":)" + quoted(nested) + "}");
  EXPECT_EQ(tree.read("x/y/z.txt"), "\xC3\xA9");

  const std::string log = tree.path("log.txt");
  EXPECT_EQ(call("write_file", {{"path", log}, {"content", "one"}, {"append", true}}),
            R"({"append":true,"bytes_written":3,"path":)" + quoted(log) + "}");
  // The inode and the second hard link tell an append in place from a replacement by a new file,
  // which would change the inode and leave the other name holding only the first text.
  struct stat before {};
  ::stat(log.c_str(), &before);
  fs::create_hard_link(log, tree.path("other-name.txt"));
  call("write_file", {{"path", log}, {"content", "two"}, {"append", true}});
  EXPECT_EQ(tree.read("log.txt"), "onetwo");
  EXPECT_EQ(tree.read("other-name.txt"), "onetwo") << "an append writes the file in place";
  struct stat after {};
  ::stat(log.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  call("write_file",
       {{"path", log}, {"content", "three"}, {"append", "true"}});  // a string is not a flag
  EXPECT_EQ(tree.read("log.txt"), "three");
}

// The same directory fails with a different text depending on the mode, because a whole write and
// an append report different steps. In the last row a plain file stands where a directory is
// needed, so creating the parent already fails.
TEST(WriteFileTool, FailuresNameTheirStep) {
  TempTree tree;
  const std::string dir = tree.root().string();
  const std::string blocker = tree.write("plain", "");
  const struct {
    json::Value params;
    std::string error;
  } cases[] = {
      {{{"path", dir}, {"content", "x"}},
       "failed to write file '" + dir + "': Is a directory (os error 21)"},
      {{{"path", dir}, {"content", "x"}, {"append", true}},
       "failed to open file '" + dir + "': Is a directory (os error 21)"},
      {{{"path", blocker + "/sub/f"}, {"content", "x"}},
       "failed to create parent dir '" + blocker + "/sub': Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("write_file", c.params), "error: " + c.error);
}

TEST(WriteFileTool, ParametersComeBeforeTheFileSystem) {
  TempTree tree;
  EXPECT_EQ(call("write_file", {{"path", tree.path("d/f")}}), "error: missing 'content' parameter");
  EXPECT_EQ(call("write_file", {{"content", "x"}}), "error: missing 'path' parameter");
  // The parent directory would have been created by a write, so its absence shows that the missing
  // parameter was noticed first.
  EXPECT_FALSE(fs::exists(tree.path("d")));
}

// Writing through a symbolic link must change the file it points to and keep the link, the
// permission bits and, where it could be set, the owner.
TEST(WriteFileTool, ReplacesThroughARenameKeepingModeAndLinks) {
  TempTree tree;
  const std::string target = tree.write("real.sh", "old");
  ::chmod(target.c_str(), 0751);
  // Only a privileged process can give a file to another owner.
  const bool given_away = ::chown(target.c_str(), 4321, 4321) == 0;
  fs::create_symlink("real.sh", tree.path("link.sh"));
  // The order matters: write_file stores "new", and edit_file then finds "ne" in it and makes
  // "NEw". One parameter object serves both.
  for (const char* tool : {"write_file", "edit_file"}) {
    Value p = {
        {"path", tree.path("link.sh")}, {"content", "new"}, {"old_text", "ne"}, {"new_text", "NE"}};
    const std::string out = call(tool, p);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // error prefix.
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink(tree.path("link.sh")));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << tool;
    if (given_away) {
      EXPECT_EQ(st.st_uid, 4321u) << tool;
    }
  }
  EXPECT_EQ(tree.read("real.sh"), "NEw");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree.root())) ++entries;
  // The two entries are the target and its link.
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

// The contents differ in both letter and length, so a truncated file, a partial write or a blend
// of the two equals neither. The writer starts with the b text because the file already holds the
// a text, and so each write changes it.
TEST(WriteFileTool, AReaderRacingWholeWritesSeesTheOldOrTheNewContentNeverAMix) {
  TempTree tree;
  const std::string path = tree.path("racy.txt");
  const std::string contents[] = {std::string(1 << 17, 'a'), std::string(1 << 16, 'b')};
  ASSERT_EQ(call("write_file", {{"path", path}, {"content", contents[0]}}).rfind("error", 0),
            std::string::npos);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 40; ++i)
      call("write_file", {{"path", path}, {"content", contents[i % 2]}});
    done = true;
  });
  int reads = 0, torn = 0;
  // The second condition forces at least one read even if the writer finishes before the loop
  // begins.
  while (!done || reads == 0) {
    const std::string seen = tree.read("racy.txt");
    ++reads;
    if (seen != contents[0] && seen != contents[1]) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(WriteFileTool, WritesAFifoInPlace) {
  TempTree tree;
  const std::string fifo = tree.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing without a reader fails at once rather than
  // replacing the FIFO by a regular file.
  const std::string out = call("write_file", {{"path", fifo}, {"content", "x"}});
  // Only the file type is checked; the tool's reply is shown if that fails.
  EXPECT_TRUE(fs::is_fifo(fifo)) << out;
}

// The old text must occur exactly once. An empty one matches at each character boundary: once in
// an empty file, which makes it a way to fill that file, but three times in hé, before, between
// and after its two characters. The summary counts the lines of the two texts, not of the file, so
// an empty text is 0 lines.
TEST(EditFileTool, ReplacesOneUniqueOccurrence) {
  TempTree tree;
  const std::string file = tree.path("f.txt");
  struct Case {
    std::string before, old_text, new_text, result, after;
  } cases[] = {
      {"a\nb\nc\n", "b\n", "x\ny\n", "replaced 1 lines with 2 lines", "a\nx\ny\nc\n"},
      {"keep drop keep", "drop ", "", "replaced 1 lines with 0 lines", "keep keep"},
      {"", "", "fresh", "replaced 0 lines with 1 lines", "fresh"},
      {"twice twice", "twice", "once",
       "error: old_text found 2 times in '" + file + "' and must match uniquely", "twice twice"},
      {"h\xC3\xA9", "", "x",
       "error: old_text found 3 times in '" + file + "' and must match uniquely", "h\xC3\xA9"},
      {"abc", "zzz", "x", "error: old_text not found in '" + file + "'", "abc"},
  };
  for (const Case& c : cases) {
    tree.write("f.txt", c.before);
    const std::string out =
        call("edit_file", {{"path", file}, {"old_text", c.old_text}, {"new_text", c.new_text}});
    // A success is a JSON object, while a failure is plain text and is compared as it stands.
    const std::string expected =
        c.result.starts_with("error")
            ? c.result
            : R"({"diff_summary":")" + c.result + R"(","edit":)" + quoted(file) + "}";
    EXPECT_EQ(out, expected) << c.before;
    // A refused edit must leave the file exactly as it was.
    EXPECT_EQ(tree.read("f.txt"), c.after) << c.before;
  }
}

// The path does not exist, so getting these texts instead of a read error shows that parameters
// are checked before the file is opened. A null counts as missing.
TEST(EditFileTool, MissingParameters) {
  const struct {
    Value params;
    std::string error;
  } cases[] = {
      {{{"old_text", "a"}, {"new_text", "b"}}, "error: missing 'path' parameter"},
      {{{"path", "/nonexistent"}, {"new_text", "b"}}, "error: missing 'old_text' parameter"},
      {{{"path", "/nonexistent"}, {"old_text", "a"}, {"new_text", nullptr}},
       "error: missing 'new_text' parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("edit_file", c.params), c.error);
}

}  // namespace
}  // namespace kel::engine::testing
