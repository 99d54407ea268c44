// A test's private home directory: HOME points to a fresh 0700 directory,
// and every setting the registry reads is unset; all are restored, and the
// directory removed, when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kel::inference::testing {

class SandboxHome {
 public:
  // mkdtemp fills in the X's in place, which is why the template lives in a writable string. When
  // it fails, path_ stays empty and the destructor has no directory to remove.
  SandboxHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-registry-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
    set("HOME", path_.string());
    for (const char* name :
         {"HF_HOME", "KEL_SPEECH_RUNTIME_DIR", "VLLM_MLX_ENDPOINT", "ANTHROPIC_API_KEY",
          "OPENAI_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY", "KEL_TEST_KEY"}) {
      unset(name);
    }
  }
  ~SandboxHome() {
    // A variable that had no value before is unset again, not set to "", since getenv tells the
    // two apart.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    // The error_code overload reports failure without throwing a filesystem_error, which would end
    // the process if it left a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would restore the environment and remove the same directory a second time.
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path models_dir() const { return path_ / ".kel" / "models"; }

  // Tests change variables through here and not with setenv, or the old value would not come back.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Writes `text` at `path`, creating the directories above it.
  static void write(const std::filesystem::path& path, const std::string& text = "") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  void remember(const std::string& name) {
    // The first value saved wins: after the constructor has replaced HOME, a later set("HOME",
    // ...) must not record the sandbox's own path as the original.
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* old = ::getenv(name.c_str());
    // The value is copied at once because the setenv that follows may invalidate the pointer
    // getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kel::inference::testing
