/*
 * Builds small directory trees in a sandboxed home and checks how model weights are recognised,
 * both in a model's own directory and in the Hugging Face cache. The cache tests give snapshot
 * directories explicit modification times, so the choice of the newest one does not depend on how
 * fast the test runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "inference/registry/local_weights.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using testing::SandboxHome;
namespace fs = std::filesystem;

void set_mtime(const fs::path& p, time_t seconds) {
  const utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// Each case gets a fresh home, so an earlier marker file cannot satisfy a later case. The
// extension matches in any case, but a file named just .safetensors has no extension and does not
// count.
TEST(LocalWeights, MarkerFilesAndSafetensorsAtAnyDepth) {
  const std::pair<const char*, bool> cases[] = {
      {"config.json", true}, {"model_index.json", true}, {"a/b/WEIGHTS.SAFETENSORS", true},
      {"model.bin", false},  {".safetensors", false},    {"safetensors", false},
  };
  for (const auto& [file, expected] : cases) {
    SandboxHome home;
    SandboxHome::write(home.path() / "m" / file);
    EXPECT_EQ(has_local_weights(home.path() / "m"), expected) << file;
  }
  SandboxHome home;
  fs::create_directories(home.path() / "m" / "config.json");  // a directory of that name counts too
  EXPECT_TRUE(has_local_weights(home.path() / "m"));
  EXPECT_FALSE(has_local_weights(home.path() / "missing"));
}

TEST(LocalWeights, LinkCyclesEndTheWalk) {
  SandboxHome home;
  fs::create_directories(home.path() / "m" / "a");
  // The link leads from m/a/loop back to m. The first search finds nothing and so has to exhaust
  // the tree, which it can do only if it does not follow the cycle for ever.
  fs::create_directory_symlink(home.path() / "m", home.path() / "m" / "a" / "loop");
  EXPECT_FALSE(dir_has_file_with_extension(home.path() / "m", "safetensors"));
  SandboxHome::write(home.path() / "m" / "a" / "w.safetensors");
  EXPECT_TRUE(dir_has_file_with_extension(home.path() / "m", "SafeTensors"));
}

class HfCacheTest : public ::testing::Test {
 protected:
  fs::path repo() const {
    return home.path() / ".cache" / "huggingface" / "hub" / "models--org--model";
  }
  void snapshot(const std::string& name, time_t mtime, bool weights = true) {
    const fs::path dir = repo() / "snapshots" / name;
    SandboxHome::write(dir / (weights ? "config.json" : "README.md"));
    // The time is set after the file is written, because creating a file in a directory updates
    // that directory's own modification time.
    set_mtime(dir, mtime);
  }
  void main_ref(const std::string& text) { SandboxHome::write(repo() / "refs" / "main", text); }
  SandboxHome home;
};

TEST_F(HfCacheTest, MainReferenceFirstThenNewestSnapshot) {
  EXPECT_FALSE(find_hf_cache_snapshot("org/model"));
  snapshot("aaa", 1000);
  snapshot("bbb", 3000);
  snapshot("ccc", 2000);
  // The newest directory of all, at 5000, but it holds just a README, so bbb at 3000 wins. A main
  // reference then overrides age: ccc is chosen at 2000, with the newline after its name ignored.
  snapshot("nowts", 5000, false);
  EXPECT_EQ(find_hf_cache_snapshot("org/model"), repo() / "snapshots" / "bbb");
  main_ref("ccc\n");
  EXPECT_EQ(find_hf_cache_snapshot("org/model"), repo() / "snapshots" / "ccc");
  main_ref("nowts");  // names a snapshot without weights
  EXPECT_EQ(find_hf_cache_snapshot("org/model"), repo() / "snapshots" / "bbb");
  snapshot("zzz", 3000);  // equal times: the greatest name
  EXPECT_EQ(find_hf_cache_snapshot("org/model"), repo() / "snapshots" / "zzz");
}

// A reference with a parent step or with nothing but blanks is ignored. No snapshots directory
// exists here, so there is nothing to fall back to either.
TEST_F(HfCacheTest, MainReferenceMustBeOnePathComponent) {
  SandboxHome::write(repo() / "outside" / "config.json");
  main_ref("../outside");
  EXPECT_FALSE(find_hf_cache_snapshot("org/model"));
  main_ref("   ");
  EXPECT_FALSE(find_hf_cache_snapshot("org/model"));
}

TEST_F(HfCacheTest, HubDirectoryAndRepositoryFolderNames) {
  EXPECT_EQ(hf_hub_directory(), home.path() / ".cache" / "huggingface" / "hub");
  // HF_HOME replaces the huggingface directory, and hub is still appended. Each slash in a
  // repository name becomes two dashes, so a/b/c is looked up as models--a--b--c.
  home.set("HF_HOME", (home.path() / "hf").string());
  EXPECT_EQ(hf_hub_directory(), home.path() / "hf" / "hub");
  SandboxHome::write(home.path() / "hf" / "hub" / "models--plain" / "snapshots" / "r" /
                     "config.json");
  SandboxHome::write(home.path() / "hf" / "hub" / "models--a--b--c" / "snapshots" / "r" /
                     "config.json");
  EXPECT_TRUE(find_hf_cache_snapshot("plain"));
  EXPECT_TRUE(find_hf_cache_snapshot("a/b/c"));
}

}  // namespace
}  // namespace kel::inference
