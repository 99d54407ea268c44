// Fixtures of the speech tests: environment variables set for one test, executable scripts, and
// a runtime root whose entry points are shell scripts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "inference/speech/speech_support.h"
#include "inference/temp_dir.h"

namespace kel::inference::speech::testing {

// Sets (or, given none, unsets) a variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A ready runtime under a private root: bin/python is an empty file, the two entry points run
// the given shell bodies.
class FakeRuntime {
 public:
  explicit FakeRuntime(const std::string& tts_body = "exit 0\n",
                       const std::string& stt_body = "exit 0\n")
      : runtime_(speech_runtime_new(dir_.path() / "runtime")) {
    write_file(runtime_.python, "");
    write_script(runtime_.tts_script, tts_body);
    write_script(runtime_.stt_script, stt_body);
  }
  const SpeechRuntime& runtime() const { return runtime_; }
  std::filesystem::path scratch() const { return dir_.path(); }

 private:
  kel::testing::TempDir dir_;
  SpeechRuntime runtime_;
};

}  // namespace kel::inference::speech::testing

namespace kel::inference::speech::testing {

// An entry point that records its arguments (one per line) and the two device variables in
// "$KEL_TEST_SPEECH_LOG", then acts by "$KEL_TEST_SPEECH_MODE": "audio" writes a WAV holding the
// text after --text below --output_path, "other" writes only a .txt file there, "fail" exits 1
// with a message, anything else writes nothing.
inline const char* kRecordingTtsEntry = R"sh(
log="${KEL_TEST_SPEECH_LOG:-/dev/null}"
: > "$log"; for a in "$@"; do echo "$a" >> "$log"; done
echo "MLX_DEVICE=${MLX_DEVICE-unset} MPS=${PYTORCH_ENABLE_MPS_FALLBACK-unset}" >> "$log"
out=""; text=""
while [ $# -gt 0 ]; do
  case "$1" in --output_path) out="$2"; shift ;; --text) text="$2"; shift ;; esac; shift
done
case "$KEL_TEST_SPEECH_MODE" in
  audio) mkdir -p "$out/nested"; printf 'RIFF%s' "$text" > "$out/nested/audio_000.wav" ;;
  other) printf x > "$out/speech.txt" ;;
  fail) echo "model crashed" >&2; exit 1 ;;
esac
echo "synthesis done" >&2
)sh";

}  // namespace kel::inference::speech::testing
