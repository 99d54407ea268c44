/*
 * Checks how the registry's statistics files are saved and loaded, and the atomic writer and
 * optional reader they are tested with. Each test works in its own SandboxHome, so files land
 * under a fresh directory and vanish with it. Results carry two layers: the outer one says whether
 * the operation succeeded, and for reads the inner one says whether the file was there. The
 * failure cases matter most: a damaged file must be kept under another name, and something that is
 * not a regular file must not be touched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/atomic_file.h"
#include "inference/registry/statistics_files.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using testing::SandboxHome;
namespace fs = std::filesystem;

fs::path outcome_file(const SandboxHome& home) {
  return home.models_dir() / "outcome_profiles.json";
}

TEST(OutcomeProfilesFile, SavedProfilesLoadBack) {
  SandboxHome home;
  // No file yet is a normal first start: the load succeeds with an empty list.
  auto missing = load_outcome_profiles_file(outcome_file(home), 1);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The models directory does not exist at this point, so the save has to create it.
  ASSERT_TRUE(save_outcome_profiles_file(outcome_file(home), {}));
  EXPECT_EQ(*read_file_if_exists(outcome_file(home)).value(), "[]");

  formats::ModelProfile p;
  p.model_id = "openai/o3:latest";
  p.total_calls = 4;
  p.success_count = 3;
  p.fail_count = 1;
  p.total_latency_ms = 9000;
  p.total_input_tokens = 120;
  // The 2250.0 agrees with the totals above: 9000 ms over 4 calls.
  p.task_stats["reasoning"] = formats::TaskStats{4, 3, 1, 2250.0, 0.62};
  p.ema_quality = 0.61;
  p.quality_per_1k_tokens = 1.5;
  p.updated_at = 1765000000;
  ASSERT_TRUE(save_outcome_profiles_file(outcome_file(home), {p}));
  auto back = load_outcome_profiles_file(outcome_file(home), 1);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // Comparing the written JSON covers each field that is serialized, and a mismatch prints both
  // texts.
  EXPECT_EQ(json::write_compact((*back)[0]), json::write_compact(p));
}

TEST(OutcomeProfilesFile, UnreadableFileIsReportedAndKept) {
  SandboxHome home;
  // Both the object and the array are left open, as in a write cut short, so the parser runs out
  // of input inside the object.
  const std::string torn = R"([{"model_id":"m","total_calls":1)";
  SandboxHome::write(outcome_file(home), torn);
  auto loaded = load_outcome_profiles_file(outcome_file(home), 1765000000);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("EOF while parsing an object"), std::string::npos)
      << loaded.error();
  // The number passed to the load becomes the suffix of the kept copy, so a fixed one makes the
  // name predictable.
  const fs::path kept = home.models_dir() / "outcome_profiles.json.unreadable-1765000000";
  EXPECT_EQ(*read_file_if_exists(kept).value(), torn);
  // Saving afterwards starts a new file and must leave the kept copy alone.
  ASSERT_TRUE(save_outcome_profiles_file(outcome_file(home), {}));
  EXPECT_EQ(*read_file_if_exists(kept).value(), torn);
}

TEST(KeyPoolStatsFile, WrittenWhole) {
  SandboxHome home;
  const fs::path file = home.models_dir() / "key_pool_stats.json";
  ASSERT_TRUE(save_key_pool_stats_file(file, {}));
  EXPECT_EQ(*read_file_if_exists(file).value(), "{}");
}

TEST(OutcomeProfilesFile, WhatIsNotARegularFileIsReportedAndLeftInPlace) {
  SandboxHome home;
  fs::create_directories(home.models_dir());
  // A blocking open of a FIFO for reading waits for a writer, so a load that opened it before
  // checking its type would hang here.
  ASSERT_EQ(::mkfifo(outcome_file(home).c_str(), 0600), 0);
  auto loaded = load_outcome_profiles_file(outcome_file(home), 1765000000);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot read " + outcome_file(home).string() +
                                ": not a regular file; it was left as it is");
  EXPECT_TRUE(fs::is_fifo(outcome_file(home)));
  // The save must refuse too, since renaming a new file over this path would replace the FIFO.
  EXPECT_FALSE(save_outcome_profiles_file(outcome_file(home), {}));
  EXPECT_TRUE(fs::is_fifo(outcome_file(home)));
}

TEST(AtomicFile, ReplacesWholeKeepsModeAndFollowsLinks) {
  SandboxHome home;
  const fs::path file = home.path() / "f.json";
  // With mask 027 a file asked for as 0666 is created as 0640. The mask belongs to the whole
  // process, so it is put back before any assertion can leave the test.
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(write_file_atomically(file, "one"));
  ::umask(mask);
  struct stat created {};
  ASSERT_EQ(::stat(file.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0640u);  // a new file follows the creation mask
  // 0604 is not what the mask would give, so a kept mode can be told from a newly created one.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  ASSERT_TRUE(write_file_atomically(file, "two"));
  EXPECT_EQ(*read_file_if_exists(file).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // a replaced file keeps its mode

  const fs::path link = home.path() / "link.json";
  // The target is relative and resolves against the link's directory, not the working directory.
  fs::create_symlink("f.json", link);
  ASSERT_TRUE(write_file_atomically(link, "three"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*read_file_if_exists(file).value(), "three");

  // The two entries are f.json and link.json.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind

  // The writer itself creates no directories, and its error names the step that failed.
  auto refused = write_file_atomically(home.path() / "no" / "such" / "dir.json", "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot create a temporary file in"), std::string::npos)
      << refused.error();
}

TEST(AtomicFile, MissingIsNoneUnreadableIsAnError) {
  SandboxHome home;
  auto missing = read_file_if_exists(home.path() / "none.json");
  ASSERT_TRUE(missing);
  // The outer result holds a value, and the optional inside it is empty.
  EXPECT_FALSE(*missing);
  fs::create_directories(home.path() / "dir.json");
  EXPECT_FALSE(read_file_if_exists(home.path() / "dir.json"));
}

}  // namespace
}  // namespace kel::inference
