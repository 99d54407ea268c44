/*
 * Finds or builds the Python environment that the speech entry points run from, and keeps the
 * result in the engine's slot. Callers come in through ensure_speech_runtime, which under the
 * slot's lock tests the held runtime, then the files at the configured root, and installs when
 * those are incomplete. An installation settles the interpreter and the installer first, then runs
 * two child commands in order: one creates the environment, the other puts the requirements into
 * it. The layout files must then be present before the runtime is stored, whatever the commands
 * reported.
 */
#include "inference/speech/managed_speech_runtime.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/path_component.h"
#include "core/unicode.h"
#include "core/user_environment.h"
#include "inference/engine/inference_engine.h"
#include "inference/registry/local_weights.h"

namespace kel::inference::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultMlxAudioSpec = "mlx-audio==0.4.2";
constexpr const char* kMisakiSpec = "misaki[en]==0.9.4";
constexpr const char* kDefaultSpacyModelSpec =
    "en-core-web-sm @ https://github.com/explosion/spacy-models/releases/download/"
    "en_core_web_sm-3.8.0/en_core_web_sm-3.8.0-py3-none-any.whl";
// Applies to each candidate separately, so three names that all hang delay the search by about 30
// seconds.
constexpr auto kInterpreterCheckLimit = std::chrono::seconds(10);
constexpr const char* kNoPython =
    "no supported Python found for managed speech runtime (tried python3.13, python3.12, "
    "python3.11)";

// A speech setting's value when it is set, valid UTF-8 and not all white space.
std::optional<std::string> speech_setting(const std::string& name) {
  auto value = core::env_value(name);
  // The trimmed text serves this test only: " uv " passes it and is returned with its spaces, so
  // it later matches neither installer name.
  if (!value || core::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

// Each directory of PATH in order; an empty entry is the current directory.
std::vector<fs::path> path_directories() {
  std::vector<fs::path> dirs;
  auto path = core::env_value("PATH");
  if (!path) return dirs;
  // "/a::/b" yields "/a", "." and "/b", and a trailing colon yields a final ".". The last entry
  // has no colon after it, so substr takes the whole rest and the loop ends there.
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    dirs.emplace_back(entry.empty() ? std::string_view(".") : entry);
    if (colon == std::string_view::npos) return dirs;
    rest.remove_prefix(colon + 1);
  }
}

// Stricter than is_on_path: the file must also be executable by this process, so a plain file
// named "uv" does not select that installer. A directory that cannot be examined counts as no
// match.
bool is_executable_on_path(const std::string& name) {
  for (const auto& dir : path_directories()) {
    std::error_code error;
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// Whether `name`, started from PATH as the installer would start it, answers "--version" with
// exit status 0 within the limit; one that does not is killed.
async::Task<bool> interpreter_runs(std::string name) {
  process::SpawnOptions options;
  options.program = std::move(name);
  options.args = {"--version"};
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn(options);
  if (!child) co_return false;
  auto status = co_await child->wait_for(kInterpreterCheckLimit);
  // A wait that fails is treated like a non-zero exit: the candidate is passed over and no error
  // reaches the caller.
  co_return status && status->success();
}

// The command lines of one installer: the program and arguments that create the environment,
// then those that install the requirements into it. pip is told to reinstall: `venv` keeps an
// existing environment (where `uv venv` replaces it), and pip would otherwise find the packages
// of a runtime whose entry points were deleted already installed and leave it not ready.
struct InstallCommands {
  std::string venv_program;
  std::vector<std::string> venv_args;
  std::string install_program;
  std::vector<std::string> install_args;
};

// With uv, the same program does both steps and is pointed at the new environment by --python.
// With pip, the second step is run by the environment's own interpreter, which need not exist
// until the first step has succeeded.
InstallCommands install_commands(SpeechInstaller installer, const SpeechRuntime& runtime,
                                 const std::string& python) {
  InstallCommands commands;
  if (installer == SpeechInstaller::uv) {
    commands = {"uv",
                {"venv", "--python", python, runtime.root.string()},
                "uv",
                {"pip", "install", "--python", runtime.python.string()}};
  } else {
    commands = {
        python,
        {"-m", "venv", runtime.root.string()},
        runtime.python.string(),
        {"-m", "pip", "install", "--disable-pip-version-check", "--no-input", "--force-reinstall"}};
  }
  for (auto& requirement : speech_requirement_args())
    commands.install_args.push_back(std::move(requirement));
  return commands;
}

}  // namespace

bool speech_runtime_is_ready(const SpeechRuntime& runtime) {
  return core::path_exists(runtime.python) && core::path_exists(runtime.stt_script) &&
         core::path_exists(runtime.tts_script);
}

bool is_on_path(const std::string& name) {
  for (const auto& dir : path_directories()) {
    std::error_code error;
    if (fs::is_regular_file(dir / name, error)) return true;
  }
  return false;
}

async::Task<SpeechResult<std::string>> find_speech_python() {
  // A configured interpreter is returned without the --version trial, so one that does not work
  // shows itself only when the environment is created.
  if (auto python = speech_setting("KEL_SPEECH_PYTHON")) co_return std::move(*python);
  // The await is a statement of its own: g++ 12 stops with an internal error on an await
  // inside the condition of the `if`.
  static constexpr std::array<const char*, 3> kNames = {"python3.13", "python3.12", "python3.11"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The file test is the cheap filter that avoids starting a child for an absent name; it
    // ignores execute permission, which the trial run then settles.
    if (!is_on_path(kNames[i])) continue;
    const bool runs = co_await interpreter_runs(kNames[i]);
    if (runs) co_return std::string(kNames[i]);
  }
  co_return Err(InferenceError::inference(kNoPython));
}

std::string mlx_audio_package_spec() {
  return speech_setting("KEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC").value_or(kDefaultMlxAudioSpec);
}

std::string spacy_model_spec() {
  return speech_setting("KEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC").value_or(kDefaultSpacyModelSpec);
}

std::vector<std::string> speech_requirement_args() {
  // With a requirements file configured, the two package settings are not read at all.
  if (auto file = speech_setting("KEL_SPEECH_RUNTIME_REQUIREMENTS"))
    return {"--require-hashes", "-r", std::move(*file)};
  return {mlx_audio_package_spec(), kMisakiSpec, spacy_model_spec()};
}

SpeechResult<SpeechInstaller> speech_installer() {
  auto chosen = speech_setting("KEL_SPEECH_INSTALLER");
  // PATH is probed only without a setting; an explicit "uv" that is absent fails later, when its
  // command is started.
  if (!chosen) return is_executable_on_path("uv") ? SpeechInstaller::uv : SpeechInstaller::pip;
  if (*chosen == "uv") return SpeechInstaller::uv;
  if (*chosen == "pip") return SpeechInstaller::pip;
  return Err(
      InferenceError::inference("KEL_SPEECH_INSTALLER must be \"uv\" or \"pip\": " + *chosen));
}

async::Task<SpeechResult<void>> install_speech_runtime(SpeechRuntime runtime) {
  std::error_code error;
  fs::create_directories(runtime.root, error);
  if (error) co_return Err(InferenceError::io(error));
  auto python = co_await find_speech_python();
  if (!python) co_return Err(std::move(python.error()));
  auto installer = speech_installer();
  if (!installer) co_return Err(std::move(installer.error()));
  InstallCommands commands = install_commands(*installer, runtime, *python);
  auto venv = co_await run_install_command(commands.venv_program, std::move(commands.venv_args));
  // The second command needs the environment made by the first, so a failure ends the installation
  // here.
  if (!venv) co_return venv;
  co_return co_await run_install_command(commands.install_program,
                                         std::move(commands.install_args));
}

async::Task<SpeechResult<SpeechRuntime>> ensure_speech_runtime(InferenceEngine& engine) {
  auto slot = engine.speech_runtime;
  // Taken before the held runtime is examined, so a caller that waited out another's installation
  // finds its result on the next line.
  auto guard = co_await slot->lock.lock();
  if (slot->runtime && speech_runtime_is_ready(*slot->runtime)) co_return *slot->runtime;
  SpeechRuntime runtime = speech_runtime_new(speech_runtime_dir());
  // Complete files left at the root by an earlier process are adopted without installing.
  if (!speech_runtime_is_ready(runtime)) {
    auto installed = co_await install_speech_runtime(runtime);
    if (!installed) co_return Err(std::move(installed.error()));
  }
  // An installer can exit with status 0 and still leave a script absent. The slot is set only
  // after this test, so the next call tries again.
  if (!speech_runtime_is_ready(runtime))
    co_return Err(InferenceError::inference("managed speech runtime is not ready at " +
                                            runtime.root.string()));
  slot->runtime = runtime;
  co_return runtime;
}

async::Task<SpeechResult<SpeechRuntime>> SpeechCallRuntime::get() {
  // Only a failure is remembered; after a success each call goes back to ensure_speech_runtime,
  // which tests the files anew.
  if (failure_) co_return Err(*failure_);
  auto runtime = co_await ensure_speech_runtime(*engine_);
  if (!runtime) failure_ = runtime.error();
  co_return runtime;
}

async::Task<SpeechResult<fs::path>> prepare_managed_speech_runtime(InferenceEngine& engine) {
  auto runtime = co_await ensure_speech_runtime(engine);
  if (!runtime) co_return Err(std::move(runtime.error()));
  co_return std::move(runtime->root);
}

}  // namespace kel::inference::speech
