// The managed speech runtime: a private Python environment under one root that holds the speech
// package and its command-line entry points, installed on first use and cached per engine.
//
// Settings, read at every use; each counts only when set, valid UTF-8 and not all white space,
// and is then used untrimmed:
//   KEL_SPEECH_RUNTIME_DIR               the root (default ~/.kel/speech-runtime)
//   KEL_SPEECH_PYTHON                    the interpreter that creates the environment (default:
//                                        the first of python3.13, python3.12, python3.11 on PATH
//                                        that runs: answers --version with status 0 within 10 s)
//   KEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC    the speech package (default "mlx-audio==0.4.2")
//   KEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC  the English language model (default: the pinned wheel)
//   KEL_SPEECH_RUNTIME_REQUIREMENTS      a requirements file with --hash lines; when set it
//                                        replaces the three requirements, installed with
//                                        --require-hashes, so nothing downloaded runs unchecked
//   KEL_SPEECH_INSTALLER                 "uv" or "pip" (default "uv" when an executable "uv" is
//                                        on PATH, else "pip")
//
// `ensure_speech_runtime` holds the engine's speech-runtime lock from start to end, so one
// engine installs at most once at a time and concurrent callers wait for that installation. A
// held runtime whose files are all present is returned without reading any setting or starting
// anything. A failed installation leaves what it wrote on disk and the held runtime in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "inference/speech/speech_support.h"

namespace kel::inference::speech {

// The three layout paths exist (python, stt_script, tts_script, tested in that order).
bool speech_runtime_is_ready(const SpeechRuntime& runtime);

// `name` joined to some directory of PATH is a regular file.
bool is_on_path(const std::string& name);

// The interpreter's name or path; fails with "no supported Python found for managed speech
// runtime (tried python3.13, python3.12, python3.11)". A name on PATH that does not run (a
// pyenv stand-in for a version that is not installed exits 127) is passed over.
async::Task<SpeechResult<std::string>> find_speech_python();

std::string mlx_audio_package_spec();
std::string spacy_model_spec();
// What the installers install: the three requirements in order, or
// "--require-hashes" "-r" FILE when a requirements file is configured.
std::vector<std::string> speech_requirement_args();

enum class SpeechInstaller { uv, pip };
// Fails with "KEL_SPEECH_INSTALLER must be \"uv\" or \"pip\": {}" for another value.
SpeechResult<SpeechInstaller> speech_installer();

// Creates the root, the environment and installs the packages into it.
async::Task<SpeechResult<void>> install_speech_runtime(SpeechRuntime runtime);

// A ready runtime: the held one, else the configured root, installed when not ready. Fails with
// "managed speech runtime is not ready at {}" when an installation left it incomplete.
async::Task<SpeechResult<SpeechRuntime>> ensure_speech_runtime(InferenceEngine& engine);

// The runtime as one speech call sees it: `get` is `ensure_speech_runtime` until that fails,
// and then that failure again without a new try, so a call that falls back over several local
// candidates tries a failing installation once (offline, each try takes the installer's time to
// give up). The object must outlive the tasks of `get`.
class SpeechCallRuntime {
 public:
  explicit SpeechCallRuntime(InferenceEngine& engine) : engine_(&engine) {}
  async::Task<SpeechResult<SpeechRuntime>> get();

 private:
  InferenceEngine* engine_;
  std::optional<InferenceError> failure_;
};

// The root of `ensure_speech_runtime`'s runtime.
async::Task<SpeechResult<std::filesystem::path>> prepare_managed_speech_runtime(
    InferenceEngine& engine);

}  // namespace kel::inference::speech
