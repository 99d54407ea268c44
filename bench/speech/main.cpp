// speech_bench: the figures of the speech layer, each next to its bare counterpart in the same
// run (the machine may be shared, so compare within one run, not across runs):
// 1. peak RSS of one 100 MB speech-to-text upload to the loopback ElevenLabs fake, above the
//    baseline before it (target: at most 1.3 times the file);
// 2. the ready fast path of `ensure_speech_runtime` against three bare stat calls (target:
//    within 2x);
// 3. the runner on a trivial program against bare posix_spawn and waitpid (target: 1.2x);
// 4. 100 MB of standard output plus 10 MB of standard error captured, in MB/s, next to `cat`
//    of the same bytes into /dev/null.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/async/async.h"
#include "core/process/child_process.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/managed_speech_runtime.h"
#include "inference/speech/speech_to_text.h"

// Declared at global scope so that it names the C library's variable; inside the unnamed namespace
// it would get internal linkage and be a different one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kel;
using namespace kel::inference;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The highest resident size the process has reached so far, which Linux reports in KiB. It never
// falls, so a growth shows only if it passes every earlier peak. Child processes are not included.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes mib blocks of 1 MiB, each filled with the letter 'a'. Reusing a single block keeps this
// process's memory small however large the file is, which matters for the peak measured
// afterwards.
void write_zeros(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, 'a');
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<long>(block.size()));
}

void write_script(const fs::path& path, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Starts the fake and returns its port; the child is left to the end of the program.
int start_fake(process::Child& child) {
  auto out = child.take_stdout();
  auto line = async::block_on([&]() -> async::Task<std::string> {
    std::string text;
    char c;
    while (true) {
      // Reads one byte at a time up to the newline; the end of the stream or a failed read ends
      // the line as well. If the text does not start with a number, atoi makes the port 0.
      auto n = co_await out->read_some({&c, 1});
      if (!n || *n == 0 || c == '\n') break;
      text += c;
    }
    co_return text;
  }());
  return line ? std::atoi(line->c_str()) : 0;
}

void upload_rss(const EngineHandle& engine, const fs::path& dir) {
  const fs::path audio = dir / "upload.wav";
  write_zeros(audio, 100);
  process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {KEL_FAKE_ELEVENLABS, "--body", "{\"text\":\"ok\"}"};
  // The fake's own error messages go straight to this program's standard error, as only its
  // standard output is read here.
  options.stderr_mode = process::Stdio::inherit;
  auto fake = process::spawn(options);
  if (!fake) return (void)std::fprintf(stderr, "fake: %s\n", fake.error().c_str());
  const int port = start_fake(*fake);
  ::setenv("KEL_BENCH_ELEVENLABS_KEY", "bench-key", 1);
  formats::ModelSchema model;
  model.id = "elevenlabs/scribe-bench";
  model.name = "scribe_v1";
  model.source = formats::ProprietarySource{"elevenlabs",
                                            "http://127.0.0.1:" + std::to_string(port),
                                            formats::ApiKeyEnv{"KEL_BENCH_ELEVENLABS_KEY"},
                                            {}};
  formats::TranscribeRequest request;
  request.audio_path = audio.string();
  // Taken after the file is written and the fake has reported its port, so the memory those steps
  // needed is already part of the baseline.
  const long before = peak_rss_kib();
  const auto start = Clock::now();
  auto result = async::block_on(speech::elevenlabs_transcribe(*engine, model, request));
  const double took = seconds_since(start);
  const long after = peak_rss_kib();
  // Two layers can fail: the outer result comes from block_on, the inner one from the
  // transcription, and each carries its own kind of error.
  if (!result || !*result)
    std::fprintf(stderr, "upload failed: %s\n",
                 result ? result->error().display().c_str() : result.error().c_str());
  const double file_mib = 100.0;
  // Converts KiB to MiB: a rise of 133,120 KiB is 130 MiB, which is 1.30x the file.
  const double above = static_cast<double>(after - before) / 1024.0;
  std::printf(
      "stt upload of 100 MiB: %.2f s, peak RSS %.1f MiB above the baseline = %.2fx the file "
      "(target <= 1.3x)\n",
      took, above, above / file_mib);
  fs::remove(audio);
}

// Builds a runtime directory whose three programs are one-byte placeholder files and points the
// environment at it before the first call, so that the check finds them present. They are never
// run here.
void ready_fast_path(const EngineHandle& engine, const fs::path& dir) {
  const fs::path root = dir / "runtime";
  fs::create_directories(root / "bin");
  for (const char* name : {"python", "mlx_audio.stt.generate", "mlx_audio.tts.generate"})
    std::ofstream(root / "bin" / name).put('\n');
  ::setenv("KEL_SPEECH_RUNTIME_DIR", root.c_str(), 1);
  constexpr int kRounds = 200000;
  double ours = 0;
  (void)async::block_on([&]() -> async::Task<void> {
    (void)co_await speech::ensure_speech_runtime(*engine);
    // The clock starts after one untimed call, which absorbs first-call work. The whole loop runs
    // inside a single task, so the cost of block_on is not spread over the calls.
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) (void)co_await speech::ensure_speech_runtime(*engine);
    ours = seconds_since(start);
  }());
  // Built from the same root, so the bare stat calls look at the same three files.
  const auto runtime = speech::speech_runtime_new(root);
  const auto start = Clock::now();
  struct stat st {};
  for (int i = 0; i < kRounds; ++i) {
    ::stat(runtime.python.c_str(), &st);
    ::stat(runtime.stt_script.c_str(), &st);
    ::stat(runtime.tts_script.c_str(), &st);
  }
  const double bare = seconds_since(start);
  // Seconds per loop become nanoseconds per call: 0.2 s over 200,000 rounds is 1000 ns.
  std::printf(
      "ensure_speech_runtime, ready: %.0f ns per call; three stat calls: %.0f ns; "
      "ratio %.2f (target <= 2)\n",
      ours / kRounds * 1e9, bare / kRounds * 1e9, ours / bare);
}

void trivial_runner() {
  constexpr int kRounds = 300;
  double ours = 0;
  (void)async::block_on([&]() -> async::Task<void> {
    std::vector<std::string> none;
    const std::string program = "/bin/true";
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) (void)co_await speech::run_install_command(program, none);
    ours = seconds_since(start);
  }());
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    pid_t pid = 0;
    // A writable array, because posix_spawn takes its argument list as pointers to non-const char.
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    // Waits only if the spawn worked. Otherwise pid could still be 0, which waitpid takes to mean
    // any child in the process group.
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0)
      ::waitpid(pid, nullptr, 0);
  }
  const double bare = seconds_since(start);
  std::printf(
      "runner on /bin/true: %.0f us per run; posix_spawn + waitpid: %.0f us; ratio %.2f "
      "(target <= 1.2)\n",
      ours / kRounds * 1e6, bare / kRounds * 1e6, ours / bare);
}

void capture_throughput(const fs::path& dir) {
  const fs::path out_file = dir / "out.bin";
  const fs::path err_file = dir / "err.bin";
  write_zeros(out_file, 100);
  write_zeros(err_file, 10);
  const SpeechRuntime runtime = speech::speech_runtime_new(dir / "capture");
  fs::create_directories(runtime.root / "bin");
  // The two cats run at the same time, so the runner has to drain both pipes together: if it left
  // one full, the script would stall. The final wait keeps the script alive until the background
  // cat is done.
  write_script(runtime.tts_script, "cat \"$1\" & cat \"$2\" >&2; wait\n");
  const auto start = Clock::now();
  auto captured = async::block_on(speech::run_speech_subcommand(
      runtime, "tts.generate", {out_file.string(), err_file.string()}));
  const double ours = seconds_since(start);
  if (!captured || !*captured) std::fprintf(stderr, "capture failed\n");
  const auto cat_start = Clock::now();
  // Starts the two cats in the same pattern as the script, one in the background and one in the
  // foreground, but with no pipes to read.
  const std::string command = "cat '" + out_file.string() + "' > /dev/null & cat '" +
                              err_file.string() + "' > /dev/null; wait";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  const double bare = seconds_since(cat_start);
  // The sizes are in MiB and the rate in MB, hence the factor: 110 MiB is about 115.3 MB, so 0.5 s
  // gives about 231 MB/s.
  std::printf(
      "capture of 100 MiB stdout + 10 MiB stderr: %.0f MB/s; cat of the same bytes: %.0f "
      "MB/s\n",
      110 * 1.048576 / ours, 110 * 1.048576 / bare);
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this must be a writable array; the returned
  // pointer refers to it.
  char tmpl[] = "/tmp/kel-speech-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) return 1;
  const fs::path dir = made;
  ::setenv("HOME", made, 1);
  // Created only after HOME points at the temporary directory, so that a path taken from HOME from
  // here on falls inside it.
  EngineHandle engine = new_inference_engine(default_inference_config());
  upload_rss(engine, dir);  // first: the peak RSS must not include the larger runs below
  ready_fast_path(engine, dir);
  trivial_runner();
  capture_throughput(dir);
  // Takes away what the parts left behind, including the 110 MiB of capture input.
  fs::remove_all(dir);
  return 0;
}
