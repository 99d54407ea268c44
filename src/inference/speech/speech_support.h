// What the speech operations share: the making of the managed speech runtime's layout, the runners
// of its child processes, per-call scratch directories, the ElevenLabs endpoint and key of a model,
// the search for the audio file a speech program wrote, and language codes.
//
// Guarantees:
// - Children are started from an argument list (no shell, no splitting); both output pipes are
//   read together, so a child filling one of them never stalls; no time limit applies. A child
//   is started detached: when its waiter is abandoned it runs on to its end and is reaped in the
//   background.
// - Output is decoded as UTF-8 with each ill-formed sequence replaced by U+FFFD.
// - Scratch directories are created exclusively, mode 0700, under the system's temporary
//   directory with a name no other caller can predict, so concurrent calls never share one and
//   no other user can plant files in it. Nothing here deletes them.
// - The audio search follows no symbolic link: it stays below its directory, cannot loop, and
//   finds only regular files.
// - An API key is never part of an error text; a key holding CR, LF or NUL is refused naming
//   its variable.
//
// Every failure is an `InferenceError` of the kind `Inference` (with the texts named below) or
// `Io` (the system's error). Thread safety: the functions keep no state and may run anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/process/child_process.h"
#include "core/result.h"
#include "formats/model_schema.h"
#include "inference/engine/speech_runtime.h"
#include "inference/inference_error.h"

namespace kel::inference {
struct InferenceEngine;
}

namespace kel::inference::speech {

class SpeechCallRuntime;

template <class T>
using SpeechResult = Result<T, InferenceError>;

// The runtime's layout under `root` (inference/engine/speech_runtime.h).
SpeechRuntime speech_runtime_new(const std::filesystem::path& root);

// "stt.generate" and "tts.generate", byte for byte; anything else fails with
// "unknown speech subcommand: {}".
SpeechResult<const std::filesystem::path*> speech_runtime_script_for_subcommand(
    const SpeechRuntime& runtime, std::string_view subcommand);

// Variables set in the child over the inherited environment, in order (a later pair wins).
using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

struct SpeechOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// "exit code: N" (the 32-bit code, in "0x" hexadecimal when its highest bit is set), or
// "signal: N (SIGNAME)" for a child ended by a signal.
std::string exit_status_text(const process::ExitStatus& status);

// Runs a set-up program found on PATH. Fails with "{}: {}" (program, system error) when it
// cannot be started, and "{} exited with {}: {}" (program, status, whole standard error) when
// it ends unsuccessfully.
async::Task<SpeechResult<void>> run_install_command(std::string program,
                                                    std::vector<std::string> args);

// Runs the entry point of `subcommand` directly, with the failures of `run_install_command`
// naming the entry point's path; on success yields both outputs.
async::Task<SpeechResult<SpeechOutput>> run_speech_subcommand(SpeechRuntime runtime,
                                                              std::string subcommand,
                                                              std::vector<std::string> args);
async::Task<SpeechResult<SpeechOutput>> run_speech_subcommand_with_env(
    SpeechRuntime runtime, std::string subcommand, std::vector<std::string> args,
    EnvironmentPairs environment);

// A new private directory "kel-inference-<prefix>-<nanoseconds>-<random>" in the system's
// temporary directory. A clock before the epoch fails with "clock error: {}".
SpeechResult<std::filesystem::path> temp_work_path(std::string_view prefix);

struct ElevenLabsAccess {
  std::string endpoint;
  std::string api_key;
};

// The endpoint and key of a proprietary model with `api_key_env` authentication. Fails with
// "model {} is not an ElevenLabs proprietary model" (id), "missing environment variable {}",
// or "environment variable {} holds CR, LF or NUL".
SpeechResult<ElevenLabsAccess> require_env_var(const formats::ModelSchema& model);

// The first audio file ("wav", "mp3", "pcm", "m4a", "flac", exact case) anywhere below `dir`,
// in ascending path order; none when there is none. Listing failures are `Io`.
SpeechResult<std::optional<std::filesystem::path>> find_first_file_in_dir(
    const std::filesystem::path& dir);
SpeechResult<void> collect_audio_files(const std::filesystem::path& dir,
                                       std::vector<std::filesystem::path>& found);

// The whole file's bytes; failures are `Io`.
SpeechResult<std::string> read_whole_file(const std::filesystem::path& path);

// Creates the parent directory of `file` with its missing ancestors.
SpeechResult<void> ensure_parent_dir(const std::filesystem::path& file);

// One of "en", "es", "fr", "ja", "zh" for a language code or English name; "en" otherwise.
std::string normalize_language_code(std::string_view language);

}  // namespace kel::inference::speech

namespace kel::inference::speech {

// Which backend serves a speech model: local for the source kind "mlx", ElevenLabs for a
// proprietary source of the provider "elevenlabs" (exact case), none otherwise.
enum class SpeechBackend { local, elevenlabs, unsupported };
SpeechBackend speech_backend_for(const formats::ModelSchema& model);

// Tries `run` on each candidate in order and yields the first success; every failure replaces
// the one before and the next candidate runs. Only the last failure is returned, and
// `none_text` (an `Inference` failure) when there was no candidate. Every candidate of the call
// shares `runtime`.
template <class T, class Request>
async::Task<SpeechResult<T>> first_successful_candidate(
    InferenceEngine& engine, SpeechCallRuntime& runtime,
    std::vector<formats::ModelSchema> candidates, Request request,
    async::Task<SpeechResult<T>> (*run)(InferenceEngine&, SpeechCallRuntime&, formats::ModelSchema,
                                        Request),
    std::string none_text) {
  std::optional<InferenceError> last_error;
  for (const auto& model : candidates) {
    auto attempt = co_await run(engine, runtime, model, request);
    if (attempt) co_return std::move(*attempt);
    last_error = std::move(attempt.error());
  }
  co_return Err(last_error.value_or(InferenceError::inference(std::move(none_text))));
}

// The endpoint without its trailing slashes, followed by `path`.
std::string elevenlabs_address(std::string_view endpoint, std::string_view path);

}  // namespace kel::inference::speech
