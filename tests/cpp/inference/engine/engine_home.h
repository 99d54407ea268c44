// A fresh home directory for one engine test: HOME points at it while the object lives, and the
// engine's models directory is <home>/.kel/models.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "inference/engine/inference_engine.h"
#include "inference/temp_dir.h"

namespace kel::inference::testing {

class EngineHome {
 public:
  EngineHome() {
    if (const char* old = ::getenv("HOME")) saved_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~EngineHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path models() const { return dir_.path() / ".kel" / "models"; }
  InferenceConfig config() const {
    InferenceConfig config;
    config.models_dir = models();
    return config;
  }
  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

 private:
  kel::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kel::inference::testing
