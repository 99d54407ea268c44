/*
 * Runs the speech programs as child processes and does the file, environment and language work
 * around such calls. Install commands and entry points both end in run_child, which starts the
 * child, drains its two pipes, waits for its end and turns a failure at any of these steps into an
 * error text. An entry point is first resolved from its subcommand name to a path in the runtime's
 * layout. The remaining helpers make private work directories, search a tree for audio, and derive
 * a model's backend, address and key.
 */
#include "inference/speech/speech_support.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "core/ascii.h"
#include "core/async/join.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "core/user_environment.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be a different symbol.
extern char** environ;

namespace kel::inference::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSttSubcommand = "stt.generate";
constexpr std::string_view kTtsSubcommand = "tts.generate";
constexpr std::array<std::string_view, 5> kAudioExtensions = {"wav", "mp3", "pcm", "m4a", "flac"};

InferenceError failure(std::string text) {
  return InferenceError::inference(std::move(text));
}

// The system's reason in a spawn or wait error ("spawn <program>: <reason>").
std::string reason_of(const std::string& error, const std::string& program) {
  // For the program "uv", "spawn uv: not found" becomes "not found", so the caller can put its own
  // name in front without naming the program twice. A text with neither prefix is returned whole.
  for (std::string_view verb : {"spawn ", "wait "}) {
    const std::string prefix = std::string(verb) + program + ": ";
    if (error.starts_with(prefix)) return error.substr(prefix.size());
  }
  return error;
}

// Gives both pipes the same task type for join_all. The reader is held by reference and must
// outlive the task; in run_child it is a local that lives across the await.
async::Task<Result<std::string>> read_all(process::PipeReader& reader) {
  co_return co_await reader.read_to_end();
}

// This process's environment with `pairs` set over it.
std::vector<std::string> environment_with(const EnvironmentPairs& pairs) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    // Dropping earlier entries, including one added by a previous pair, is what makes the later
    // pair win. The "=" in the prefix keeps PATH from also removing PATH_EXTRA.
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

// Starts `program`, collects both outputs together and waits for its end. `shown` names the
// program in failure texts.
async::Task<SpeechResult<SpeechOutput>> run_child(
    std::string program, std::string shown, std::vector<std::string> args,
    std::optional<std::vector<std::string>> environment) {
  process::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = std::move(environment);
  // A program that asks for input reads end of file at once instead of waiting, which matters
  // because no time limit would end that wait.
  options.stdin_mode = process::Stdio::null;
  options.detached = true;
  auto child = process::spawn(options);
  if (!child) co_return Err(failure(shown + ": " + reason_of(child.error(), program)));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::vector<async::Task<Result<std::string>>> streams;
  streams.push_back(read_all(*out));
  streams.push_back(read_all(*err));
  // Reading comes before the wait, since a child blocked on a full pipe would never exit. The
  // texts keep the order of the pushes: index 0 is standard output, index 1 standard error.
  auto texts = co_await async::join_all(std::move(streams));
  auto status = co_await child->wait();
  if (!status) co_return Err(failure(shown + ": " + reason_of(status.error(), program)));
  // Read errors are reported only after the wait, when the child has ended, and they take
  // precedence over an unsuccessful exit status.
  for (const auto& text : texts)
    if (!text) co_return Err(failure(shown + ": " + text.error()));
  SpeechOutput output{core::decode_utf8_lossy_owned(std::move(*texts[0])),
                      core::decode_utf8_lossy_owned(std::move(*texts[1]))};
  // Only standard error goes into the failure text; what the child wrote to standard output is
  // dropped.
  if (!status->success())
    co_return Err(
        failure(shown + " exited with " + exit_status_text(*status) + ": " + output.stderr_text));
  co_return output;
}

async::Task<SpeechResult<SpeechOutput>> run_entry_point(
    SpeechRuntime runtime, std::string subcommand, std::vector<std::string> args,
    std::optional<std::vector<std::string>> environment) {
  auto script = speech_runtime_script_for_subcommand(runtime, subcommand);
  if (!script) co_return Err(std::move(script.error()));
  // The script pointer leads into this coroutine's own copy of the runtime, so it stays valid
  // here. The full path serves both as the program and as its name in failures.
  const std::string program = (*script)->string();
  co_return co_await run_child(program, program, std::move(args), std::move(environment));
}

SpeechResult<void> io_failure(const std::error_code& error) {
  return Err(InferenceError::io(error));
}

bool is_audio_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // ".wav" is a hidden name without an extension and is refused. "take.1.mp3" counts by its last
  // part, while "clip." and "clip.WAV" match nothing in the list.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return std::ranges::find(kAudioExtensions, extension) != kAudioExtensions.end();
}

}  // namespace

// Only composes paths; nothing is created or tested, so the result says nothing about whether the
// runtime is installed.
SpeechRuntime speech_runtime_new(const fs::path& root) {
  const fs::path bin = root / "bin";
  return SpeechRuntime{root, bin / "python", bin / "mlx_audio.stt.generate",
                       bin / "mlx_audio.tts.generate"};
}

// The pointer refers to a member of the runtime passed in, so that object must outlive its use; a
// temporary would leave it dangling.
SpeechResult<const fs::path*> speech_runtime_script_for_subcommand(const SpeechRuntime& runtime,
                                                                   std::string_view subcommand) {
  if (subcommand == kSttSubcommand) return &runtime.stt_script;
  if (subcommand == kTtsSubcommand) return &runtime.tts_script;
  return Err(failure("unknown speech subcommand: " + std::string(subcommand)));
}

std::string exit_status_text(const process::ExitStatus& status) {
  // A signal takes precedence over the code: 9 gives "signal: 9 (SIGKILL)", and a number without a
  // known abbreviation stands alone.
  if (status.signal != 0) {
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* name = ::sigabbrev_np(status.signal)) text += " (SIG" + std::string(name) + ")";
    return text;
  }
  // The unsigned view decides the form: 1 prints as "exit code: 1", while -1 becomes 0xffffffff
  // and prints in hexadecimal. The longest such text takes 11 bytes with its terminator, so the
  // buffer suffices.
  const auto code = static_cast<std::uint32_t>(status.code);
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return std::string("exit code: ") + hex;
}

async::Task<SpeechResult<void>> run_install_command(std::string program,
                                                    std::vector<std::string> args) {
  // On success both output texts are discarded; callers learn only that the command succeeded.
  auto ran = co_await run_child(program, program, std::move(args), std::nullopt);
  if (!ran) co_return Err(std::move(ran.error()));
  co_return SpeechResult<void>{};
}

async::Task<SpeechResult<SpeechOutput>> run_speech_subcommand(SpeechRuntime runtime,
                                                              std::string subcommand,
                                                              std::vector<std::string> args) {
  co_return co_await run_entry_point(std::move(runtime), std::move(subcommand), std::move(args),
                                     std::nullopt);
}

async::Task<SpeechResult<SpeechOutput>> run_speech_subcommand_with_env(
    SpeechRuntime runtime, std::string subcommand, std::vector<std::string> args,
    EnvironmentPairs environment) {
  co_return co_await run_entry_point(std::move(runtime), std::move(subcommand), std::move(args),
                                     environment_with(environment));
}

SpeechResult<fs::path> temp_work_path(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return Err(failure("clock error: the system time is before the Unix epoch"));
  const auto nanos = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string digits;
  // Remainders come lowest digit first, so each goes in at the front: 120 grows as "0", "20",
  // "120". The empty() test makes zero yield "0" instead of nothing.
  for (auto n = nanos; digits.empty() || n != 0; n /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
  std::error_code error;
  const fs::path parent = fs::temp_directory_path(error);
  if (error) return Err(InferenceError::io(error));
  fs::create_directories(parent, error);
  if (error) return Err(InferenceError::io(error));
  for (;;) {
    const fs::path dir = parent / ("kel-inference-" + std::string(prefix) + "-" + digits + "-" +
                                   core::new_action_id());
    // mkdir both refuses an existing name and sets the mode at creation, so the directory is never
    // briefly open to others. A taken name draws a new random id and tries again; other errors end
    // the loop.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Err(InferenceError::io(errno));
  }
}

SpeechResult<ElevenLabsAccess> require_env_var(const formats::ModelSchema& model) {
  const auto* source = std::get_if<formats::ProprietarySource>(&model.source);
  const auto* auth = source ? std::get_if<formats::ApiKeyEnv>(&source->auth) : nullptr;
  if (auth == nullptr)
    return Err(failure("model " + model.id + " is not an ElevenLabs proprietary model"));
  const auto key = core::env_value(auth->env_var);
  if (!key) return Err(failure("missing environment variable " + auth->env_var));
  // The explicit length 3 keeps NUL in the searched set; a view built from the literal alone would
  // end before it.
  if (key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Err(failure("environment variable " + auth->env_var + " holds CR, LF or NUL"));
  return ElevenLabsAccess{source->endpoint, *key};
}

// Appends to the list without clearing it, which lets the recursion share one list. After a
// failure it still holds what was found up to then.
SpeechResult<void> collect_audio_files(const fs::path& dir, std::vector<fs::path>& found) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return io_failure(error);
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return io_failure(error);
    // symlink_status describes the link itself, so a link to a directory or file fits neither
    // branch below and is skipped.
    const auto status = it->symlink_status(error);
    if (error) return io_failure(error);
    if (fs::is_directory(status)) {
      if (auto nested = collect_audio_files(it->path(), found); !nested) return nested;
    } else if (fs::is_regular_file(status) && is_audio_file_name(it->path())) {
      found.push_back(it->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own test runs; without this check a partial listing would pass as complete.
  if (error) return io_failure(error);
  return {};
}

SpeechResult<std::optional<fs::path>> find_first_file_in_dir(const fs::path& dir) {
  std::vector<fs::path> found;
  if (auto collected = collect_audio_files(dir, found); !collected)
    return Err(std::move(collected.error()));
  if (found.empty()) return std::optional<fs::path>();
  // Makes the choice independent of listing order. Paths compare by component, so "a/z.wav" comes
  // before "a.wav", unlike in a plain string comparison.
  return std::optional<fs::path>(*std::ranges::min_element(found));
}

SpeechResult<std::string> read_whole_file(const fs::path& path) {
  auto bytes = read_any_file(path);
  if (!bytes) return Err(InferenceError::io(bytes.error()));
  return std::move(bytes).value();
}

SpeechResult<void> ensure_parent_dir(const fs::path& file) {
  const fs::path parent = file.parent_path();
  // A bare file name has an empty parent and "/" is its own parent, so neither leaves anything to
  // create.
  if (parent.empty() || parent == file) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return io_failure(error);
  return {};
}

std::string normalize_language_code(std::string_view language) {
  // "EN-US" is lowered and found in the table as "en". Regional forms of other languages are not
  // listed, so "fr-CA" falls through to "en", as does a name with surrounding spaces.
  const std::string lowered = core::ascii_lowered(language);
  for (std::string_view code : {"en", "es", "fr", "ja", "zh"})
    if (lowered == code) return lowered;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {{
      {"en-us", "en"},
      {"en_us", "en"},
      {"english", "en"},
      {"spanish", "es"},
      {"french", "fr"},
      {"japanese", "ja"},
      {"chinese", "zh"},
      {"mandarin", "zh"},
  }};
  for (const auto& [name, code] : kNames)
    if (lowered == name) return std::string(code);
  return "en";
}

}  // namespace kel::inference::speech

namespace kel::inference::speech {

// Another source kind or provider yields a value, not an error, so callers must handle unsupported
// themselves.
SpeechBackend speech_backend_for(const formats::ModelSchema& model) {
  if (std::holds_alternative<formats::MlxSource>(model.source)) return SpeechBackend::local;
  const auto* proprietary = std::get_if<formats::ProprietarySource>(&model.source);
  if (proprietary != nullptr && proprietary->provider == "elevenlabs")
    return SpeechBackend::elevenlabs;
  return SpeechBackend::unsupported;
}

// "host/v1//" with "/speech" gives "host/v1/speech". No separator is added, so the path must bring
// its own leading slash.
std::string elevenlabs_address(std::string_view endpoint, std::string_view path) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + std::string(path);
}

}  // namespace kel::inference::speech
