// Fixtures of the scheduler suites: a private home directory (HOME points to
// a fresh 0700 directory for the test's lifetime, restored after) and file
// helpers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kel::scheduler::testing {

class SandboxHome {
 public:
  SandboxHome() {
    if (const char* old = ::getenv("HOME")) previous_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-scheduler-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~SandboxHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kel::scheduler::testing
