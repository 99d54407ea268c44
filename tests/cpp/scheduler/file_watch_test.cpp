// Watching a file: the content hash, the watch that says when to hash again,
// and the file_watch loop (the start content, rewrites, equal content,
// creation and deletion, a burst of writes, no watch, the limit, cancelling).
#include "scheduler/file_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/odd_files.h"
#include "core/trace.h"
#include "loop_harness.h"
#include "scheduler_fixtures.h"

namespace kel::scheduler {
namespace {

namespace fs = std::filesystem;
using testing::loop_task;
using testing::LoopHarness;
using testing::write_text;

// Runs the content hash, FileWatch and the file_watch loop against real files in scratch
// directories that are removed afterwards. The hash tests settle what counts as equal, different
// or absent; the FileWatch tests settle when a new hash is worth taking; the loop tests join the
// two and count runs. Loop tests edit the file inside during_pause, whose argument counts pauses
// from 1, so each edit lands between two checks at a known place. Tests of the watch limit swap
// the add-watch call through ScopedAddWatchCall, which has to be in place before the watch is
// opened.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kel-watch-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs the writable data() of a local
    // string. path_ is set only when the directory was made.
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// `inotify_add_watch` as it fails once the user's watch limit is reached.
int add_watch_at_the_limit(int, const char*, std::uint32_t) {
  // A failing system call reports through both values: -1 says that it failed and errno says why.
  errno = ENOSPC;
  return -1;
}

TEST(HashFileContents, HashesContentAndIsAbsentForWhatCannotBeRead) {
  ScratchDir dir;
  write_text(dir / "a", "same");
  write_text(dir / "b", "same");
  write_text(dir / "c", "other");
  write_text(dir / "empty", "");
  // Two absent results would compare equal as well; the inequality with "c" below rules out a hash
  // that reads nothing at all.
  EXPECT_EQ(hash_file_contents(dir / "a"), hash_file_contents(dir / "b"));
  EXPECT_NE(hash_file_contents(dir / "a"), hash_file_contents(dir / "c"));
  EXPECT_TRUE(hash_file_contents(dir / "empty").has_value());
  EXPECT_FALSE(hash_file_contents(dir / "missing").has_value());
  EXPECT_FALSE(hash_file_contents(dir / "").has_value());  // the directory itself
  EXPECT_FALSE(hash_file_contents("").has_value());
  // Content longer than one read piece: the length counts, not only a prefix.
  const std::string big(3 << 20, 'x');
  write_text(dir / "big", big);
  write_text(dir / "bigger", big + "x");
  // The files hold 3,145,728 and 3,145,729 bytes and agree on all but the last one.
  EXPECT_NE(hash_file_contents(dir / "big"), hash_file_contents(dir / "bigger"));
}

TEST(HashFileContents, OddFilesCountAsAbsentAndALargeFileIsReadOnlyToTheCap) {
  ScratchDir dir;
  for (const std::string_view kind : kel::testing::kOddFileKinds) {
    if (kind == "sparse") continue;  // a regular file
    if (!kel::testing::make_odd_file(dir / "watched", kind)) {
      // Only "zero" may fail to be created. Any other kind that cannot be made stops the test here
      // instead of being skipped unseen.
      ASSERT_EQ(kind, "zero") << "cannot make " << kind;
      continue;  // mknod is not allowed here
    }
    EXPECT_FALSE(hash_file_contents(dir / "watched").has_value()) << kind;
  }
  // Only the first bytes of a file past the cap are read; its size still counts.
  const auto big = dir / "big";
  ASSERT_TRUE(kel::testing::make_odd_file(big, "sparse"));
  const auto first = hash_file_contents(big);
  ASSERT_TRUE(first.has_value());
  // Sets the size to 4,294,967,297 bytes without writing any data. The shift is done in 64 bits
  // because 4 << 30 does not fit a 32-bit int.
  ASSERT_EQ(::truncate(big.c_str(), (std::int64_t{4} << 30) + 1), 0);
  EXPECT_NE(hash_file_contents(big), first);
}

TEST(FileWatch, ReportsEventsForTheFileAndStatChangesOnly) {
  ScratchDir dir;
  ScratchDir elsewhere;
  write_text(elsewhere / "target", "one");
  fs::create_symlink(elsewhere / "target", dir / "link");
  // "watched" does not exist yet. The watch still has to work, since an existing parent directory
  // is enough for it.
  FileWatch watch(dir / "watched");
  FileWatch through_link(dir / "link");
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(watch.may_have_changed());

  write_text(dir / "neighbour", "x");  // another name in the directory
  EXPECT_FALSE(watch.may_have_changed());
  write_text(dir / "watched", "x");
  EXPECT_TRUE(watch.may_have_changed());
  // A check uses up what it reports: the write above answers true once, then the watch is quiet
  // until something else happens.
  EXPECT_FALSE(watch.may_have_changed());

  // The link's target lives elsewhere: no event, but its stat differs.
  EXPECT_FALSE(through_link.may_have_changed());
  // "three" is longer than "one", so the size differs even if both writes get the same timestamp.
  write_text(elsewhere / "target", "three");
  EXPECT_TRUE(through_link.may_have_changed());
  EXPECT_FALSE(through_link.may_have_changed());
}

TEST(FileWatch, WithoutAParentDirectoryEveryCheckHashes) {
  ScratchDir dir;
  // "later" is never created, so there is no directory to put a watch on.
  FileWatch watch(dir / "later" / "file");
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.may_have_changed());
  // Asked twice because a first check could answer true just for being the first; without a watch
  // the answer has to stay true.
  EXPECT_TRUE(watch.may_have_changed());
}

TEST(FileWatch, ALostWatchFallsBackToHashingEveryCheck) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  FileWatch watch(dir / "sub" / "file");
  ASSERT_TRUE(watch.watching());
  // fs::remove deletes only an empty directory, which "sub" is, as "file" was never written.
  fs::remove(dir / "sub");
  EXPECT_TRUE(watch.may_have_changed());
  // Asked after a check on purpose: the test does not require the loss to show before
  // may_have_changed() has run.
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.may_have_changed());
}

TEST(FileWatch, AtTheWatchLimitEveryCheckHashes) {
  ScratchDir dir;
  write_text(dir / "file", "x");
  {
    // The file and its directory both exist here, so the replaced call is the one reason for
    // having no watch. The inner block ends the replacement before the last expectation.
    ScopedAddWatchCall limit(&add_watch_at_the_limit);
    FileWatch watch(dir / "file");
    EXPECT_FALSE(watch.watching());
    EXPECT_TRUE(watch.may_have_changed());
    EXPECT_TRUE(watch.may_have_changed());
  }
  EXPECT_TRUE(FileWatch(dir / "file").watching());  // the guard put the real call back
}

TEST(FileWatchLoop, AtTheWatchLimitChangesStillRunOnceEach) {
  ScratchDir dir;
  const fs::path file = dir / "notes.txt";
  write_text(file, "start");
  ScopedAddWatchCall limit(&add_watch_at_the_limit);
  LoopHarness loop;
  // Pause 1 changes nothing, so the start content causes no run. Pause 2 gives run 1, pause 3
  // leaves the hash equal, the deletion in pause 4 gives run 2, and pause 5 cancels: 2 runs in 5
  // pauses.
  loop.during_pause = [&](std::size_t pause) {
    if (pause == 2) write_text(file, "changed");
    if (pause == 3) write_text(file, "changed");  // the same content again
    if (pause == 4) fs::remove(file);
    if (pause == 5) loop.cancel(true);
  };
  Task task = loop_task(TaskTrigger::file_watch, "", file.string());
  EXPECT_EQ(loop.run(task, std::nullopt).size(), 2u);
  EXPECT_EQ(loop.pauses.size(), 5u);
  EXPECT_EQ(task.status, TaskStatus::completed);
}

TEST(FileWatchLoop, RunsOnceForEachChangeOfContent) {
  ScratchDir dir;
  const fs::path file = dir / "notes.txt";
  write_text(file, "start");
  LoopHarness loop;
  loop.during_pause = [&](std::size_t pause) {
    switch (pause) {
      case 2:  // rewritten with other content
        write_text(file, "changed");
        break;
      case 3:  // the same content again
        write_text(file, "changed");
        break;
      case 4:  // a burst of writes within one pause
        // All three writes fall before the next check, which sees only "abc", so they count as one
        // change.
        write_text(file, "a");
        write_text(file, "ab");
        write_text(file, "abc");
        break;
      // Pause 5 has no case and changes nothing, so the check after the burst must not run the
      // task a second time.
      case 6:
        loop.cancel(true);
        break;
    }
  };
  Task task = loop_task(TaskTrigger::file_watch, "", file.string());
  core::ScopedTraceCapture capture;

  const auto runs = loop.run(task, std::nullopt);

  // The start content ran nothing; the rewrite and the burst ran once each.
  EXPECT_EQ(runs.size(), 2u);
  // Six equal pauses of two seconds: the interval is the same whether or not the check before it
  // led to a run.
  EXPECT_EQ(loop.pauses, std::vector<std::chrono::nanoseconds>(6, std::chrono::seconds(2)));
  EXPECT_EQ(task.status, TaskStatus::completed);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  // The runs leave events of their own, so only the last one is compared.
  EXPECT_EQ(events.back().message, "file watch cancelled");
  EXPECT_EQ(std::get<std::string>(events.back().fields.at(0).value), task.id);
}

TEST(FileWatchLoop, CreationAndDeletionAreChanges) {
  ScratchDir dir;
  const fs::path file = dir / "appears.txt";
  LoopHarness loop;
  // The file is absent at the start, and absence is the state compared against: creating it is run
  // 1 and removing it is run 2. The limit of 2 then ends the loop without a third pause.
  loop.during_pause = [&](std::size_t pause) {
    if (pause == 1) write_text(file, "here");
    if (pause == 2) fs::remove(file);
  };
  Task task = loop_task(TaskTrigger::file_watch, "", file.string());
  EXPECT_EQ(loop.run(task, 2).size(), 2u);
  EXPECT_EQ(loop.pauses.size(), 2u);
  EXPECT_EQ(task.status, TaskStatus::completed);
}

TEST(FileWatchLoop, ALimitOfOneEndsAfterTheFirstRun) {
  ScratchDir dir;
  const fs::path file = dir / "f";
  write_text(file, "1");
  LoopHarness loop;
  // Pause 1 writes "2" over "1", so the first check already finds a change.
  loop.during_pause = [&](std::size_t pause) { write_text(file, std::to_string(pause + 1)); };
  Task task = loop_task(TaskTrigger::file_watch, "", file.string());
  EXPECT_EQ(loop.run(task, 1).size(), 1u);
  EXPECT_EQ(loop.pauses.size(), 1u);
  EXPECT_EQ(task.status, TaskStatus::completed);

  // A second harness is needed because run() moves the signal's receiver away, so each harness can
  // drive one loop only.
  LoopHarness none;
  Task disabled = loop_task(TaskTrigger::file_watch, "", file.string());
  disabled.enabled = false;
  EXPECT_TRUE(none.run(disabled, 1).empty());
  // A disabled task ends as completed without having run, even though the limit would allow a run.
  EXPECT_EQ(disabled.status, TaskStatus::completed);
}

TEST(FileWatchLoop, WithoutAWatchTheFileIsStillHashedAtEveryCheck) {
  ScratchDir dir;
  const fs::path file = dir / "made" / "later.txt";
  LoopHarness loop;
  loop.during_pause = [&](std::size_t pause) {
    if (pause == 2) {
      // The directory has to come first, since opening an ofstream does not create missing
      // parents. Pause 1 finds nothing, pause 2 gives run 1 and pause 3 gives run 2, hence three
      // pauses.
      fs::create_directory(dir / "made");
      write_text(file, "now");
    }
    if (pause == 3) write_text(file, "again");
  };
  Task task = loop_task(TaskTrigger::file_watch, "", file.string());
  EXPECT_EQ(loop.run(task, 2).size(), 2u);
  EXPECT_EQ(loop.pauses.size(), 3u);
}

}  // namespace
}  // namespace kel::scheduler
