// The managed speech runtime: settings, the interpreter search, the installer's command lines
// (a recording "uv" on PATH), readiness, the engine's cache, concurrent first calls and one
// call's single try.
#include "inference/speech/managed_speech_runtime.h"

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "inference/engine/engine_home.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/speech_to_text.h"
#include "speech_fixture.h"

namespace kel::inference::speech {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using testing::write_script;

// A PATH of one private directory holding a recording "uv": each call appends its arguments,
// one line per call with the arguments separated by "|", to uv.log. "venv" creates bin/python
// in the named root; "pip install" creates the entry points beside the named interpreter,
// unless KEL_TEST_UV_MODE says otherwise ("fail": exit 2 with a message; "no-tts": leave the
// text-to-speech entry point out).
class UvShim {
 public:
  // Every setting an installation reads here is pinned, so the developer's own environment cannot
  // change the outcome: installer and requirements are unset, the interpreter is named outright,
  // and the root lies in the private directory. The system directories stay on PATH behind the
  // shim because its script needs dirname and mkdir.
  UvShim()
      : path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"),
        installer_("KEL_SPEECH_INSTALLER", std::nullopt),
        python_("KEL_SPEECH_PYTHON", "python3.11"),
        requirements_("KEL_SPEECH_RUNTIME_REQUIREMENTS", std::nullopt),
        root_("KEL_SPEECH_RUNTIME_DIR", (dir_.path() / "runtime").string()) {
    // The log line is written before the mode is looked at, so failed calls are counted too. For
    // "venv" the loop leaves the last argument, the root, in its variable; for "pip install
    // --python X" the fourth argument is X, whose directory receives the entry points.
    write_script(dir_.path() / "bin" / "uv", R"sh(
log="$(dirname "$0")/../uv.log"
line=""; for a in "$@"; do line="$line|$a"; done; echo "${line#|}" >> "$log"
if [ "$KEL_TEST_UV_MODE" = fail ]; then echo "uv: no network" >&2; exit 2; fi
if [ "$1" = venv ]; then for a in "$@"; do root="$a"; done; mkdir -p "$root/bin"; : > "$root/bin/python"; exit 0; fi
bin="$(dirname "$4")"; : > "$bin/mlx_audio.stt.generate"
if [ "$KEL_TEST_UV_MODE" != no-tts ]; then : > "$bin/mlx_audio.tts.generate"; fi
)sh");
  }
  fs::path root() const { return dir_.path() / "runtime"; }
  // Returns one string per call in the order they were made. A log that was never created reads as
  // empty text and gives no lines, which is how tests see that nothing was started.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_.path() / "uv.log");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

 private:
  // Must stay the first member: the ScopedEnv initialisers build paths from it, and it is
  // destroyed after they have restored the environment.
  kel::testing::TempDir dir_;
  ScopedEnv path_, installer_, python_, requirements_, root_;
};

// An engine on a private home. The home comes first because the engine is built from its
// configuration and must be gone before the home is.
struct SpeechEngine {
  inference::testing::EngineHome home;
  EngineHandle engine = new_inference_engine(home.config());

  // Runs one call to its end. The outer result belongs to the task and is expected to be good; the
  // inner one, which may be a failure, goes to the test.
  SpeechResult<SpeechRuntime> ensure() {
    auto ran = async::block_on(ensure_speech_runtime(*engine));
    EXPECT_TRUE(ran.ok());
    return std::move(ran.value());
  }
};

// Builds the expected second log line of an installation in the shim's format, where "|" separates
// arguments; a tail of several arguments must already contain its own separators.
std::string uv_pip_line(const fs::path& root, const std::string& tail) {
  return "pip|install|--python|" + (root / "bin" / "python").string() + "|" + tail;
}

// Three arguments joined by "|". The last one is a single argument although it has spaces around
// its "@".
const std::string kDefaultRequirements =
    "mlx-audio==0.4.2|misaki[en]==0.9.4|en-core-web-sm @ "
    "https://github.com/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/"
    "en_core_web_sm-3.8.0-py3-none-any.whl";

TEST(ManagedSpeechRuntime, InstallsWithExactlyTheTwoUvCommandLines) {
  UvShim uv;
  // Hides the shim's "python3.11" for this test. The trailing space must survive into the command
  // line, so a setting that is not blank is used exactly as written.
  ScopedEnv spaced_python("KEL_SPEECH_PYTHON", "/opt/python3.12 ");
  SpeechEngine speech;
  auto runtime = speech.ensure();
  ASSERT_TRUE(runtime.ok()) << runtime.error().display();
  EXPECT_EQ(runtime->root, uv.root());
  EXPECT_EQ(uv.calls(),
            (std::vector<std::string>{"venv|--python|/opt/python3.12 |" + uv.root().string(),
                                      uv_pip_line(uv.root(), kDefaultRequirements)}));
  // A successful installation is also kept in the engine, where later calls find it.
  EXPECT_EQ(speech.engine->speech_runtime->runtime->root, uv.root());
}

TEST(ManagedSpeechRuntime, RequirementSettingsAndTheHashFile) {
  UvShim uv;
  {
    ScopedEnv audio("KEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC", "mlx-audio==9.9");
    // A setting of nothing but spaces counts as unset, so the default model requirement stays in
    // place while the mlx-audio one is replaced.
    ScopedEnv spacy("KEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC", "   ");
    EXPECT_EQ(speech_requirement_args(),
              (std::vector<std::string>{"mlx-audio==9.9", "misaki[en]==0.9.4",
                                        "en-core-web-sm @ https://github.com/explosion/"
                                        "spacy-models/releases/download/en_core_web_sm-3.8.0/"
                                        "en_core_web_sm-3.8.0-py3-none-any.whl"}));
  }
  // Naming a requirements file replaces the whole default list: the pip call then carries the file
  // with --require-hashes and no single requirement.
  ScopedEnv hashes("KEL_SPEECH_RUNTIME_REQUIREMENTS", "/etc/kel/speech.txt");
  SpeechEngine speech;
  ASSERT_TRUE(speech.ensure().ok());
  // Index 0 is the "venv" call and index 1 the "pip install" call.
  EXPECT_EQ(uv.calls().at(1), uv_pip_line(uv.root(), "--require-hashes|-r|/etc/kel/speech.txt"));
}

TEST(ManagedSpeechRuntime, AReadyRuntimeStartsNothingAndIsHeld) {
  UvShim uv;
  // Readiness is met by these three files alone. They are empty, so nothing in them has to run for
  // the runtime to be accepted.
  write_file(uv.root() / "bin" / "python", "");
  write_file(uv.root() / "bin" / "mlx_audio.stt.generate", "");
  write_file(uv.root() / "bin" / "mlx_audio.tts.generate", "");
  SpeechEngine speech;
  ASSERT_TRUE(speech.ensure().ok());
  EXPECT_TRUE(uv.calls().empty());
  ASSERT_TRUE(speech.engine->speech_runtime->runtime.has_value());

  // The held runtime wins over a new root as long as it stays ready.
  ScopedEnv moved("KEL_SPEECH_RUNTIME_DIR", (uv.root().parent_path() / "elsewhere").string());
  EXPECT_EQ(speech.ensure()->root, uv.root());
  EXPECT_TRUE(uv.calls().empty());
}

TEST(ManagedSpeechRuntime, ADeletedBinReinstallsAndReplacesTheHeldRuntime) {
  UvShim uv;
  SpeechEngine speech;
  ASSERT_TRUE(speech.ensure().ok());
  // Removes the interpreter and both entry points at once while the engine still holds the
  // runtime. The held value is thus checked again on use, and the second call adds another "venv"
  // and "pip install": 2 + 2 = 4 lines.
  fs::remove_all(uv.root() / "bin");
  auto again = speech.ensure();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(uv.calls().size(), 4u);
  EXPECT_TRUE(speech_runtime_is_ready(*again));
}

TEST(ManagedSpeechRuntime, ConcurrentFirstCallsInstallOnce) {
  UvShim uv;
  SpeechEngine speech;
  std::vector<async::Task<SpeechResult<SpeechRuntime>>> calls;
  // All six tasks share one engine and are awaited together, before any runtime is held. Separate
  // installations would log 12 lines; the expected 2 mean that one task installs and the others
  // take its result.
  for (int i = 0; i < 6; ++i) calls.push_back(ensure_speech_runtime(*speech.engine));
  auto results = async::block_on(async::join_all(std::move(calls)));
  ASSERT_TRUE(results.ok());
  for (const auto& result : *results) EXPECT_TRUE(result.ok());
  EXPECT_EQ(uv.calls().size(), 2u);
}

TEST(ManagedSpeechRuntime, FailuresLeaveTheRuntimeNotReadyAndRetryNextTime) {
  UvShim uv;
  SpeechEngine speech;
  {
    ScopedEnv failing("KEL_TEST_UV_MODE", "fail");
    // The shim fails at "venv", so the pip step is not reached and this attempt adds one line.
    // Exit code and standard error both appear in the message.
    EXPECT_EQ(speech.ensure().error().display(),
              "inference failed: uv exited with exit code: 2: uv: no network\n");
  }
  {
    // Both commands now exit with 0, but the text-to-speech entry point is missing. Success of the
    // installer is therefore not enough; the files are checked afterwards.
    ScopedEnv partial("KEL_TEST_UV_MODE", "no-tts");
    EXPECT_EQ(speech.ensure().error().display(),
              "inference failed: managed speech runtime is not ready at " + uv.root().string());
  }
  // Neither failure may leave a runtime in the engine, or the next call could take a broken one
  // for installed.
  EXPECT_FALSE(speech.engine->speech_runtime->runtime.has_value());
  ASSERT_TRUE(speech.ensure().ok());
  EXPECT_EQ(uv.calls().size(), 5u);  // one failed venv, then two full installations
}

TEST(ManagedSpeechRuntime, NoPythonFailsAfterCreatingTheRoot) {
  UvShim uv;
  kel::testing::TempDir path_dir;
  // An interpreter that exists and runs but is not among the names tried, so it must not be
  // picked.
  write_script(path_dir.path() / "python3.10", "exit 0\n");
  // Replaces the shim's PATH entirely, which hides the recording "uv" as well as the system's
  // interpreters.
  ScopedEnv path("PATH", path_dir.path().string());
  // Blank counts as unset, so the search by name takes place instead of a program called "  "
  // being started.
  ScopedEnv python("KEL_SPEECH_PYTHON", "  ");
  SpeechEngine speech;
  EXPECT_EQ(speech.ensure().error().message,
            "no supported Python found for managed speech runtime (tried python3.13, "
            "python3.12, python3.11)");
  // The root directory is made before the interpreter is looked for, so it exists even though the
  // installation failed.
  EXPECT_TRUE(fs::is_directory(uv.root()));
}

SpeechResult<std::string> find_python() {
  return std::move(async::block_on(find_speech_python()).value());
}

TEST(FindSpeechPython, SearchesPathForExactRegularFiles) {
  ScopedEnv python("KEL_SPEECH_PYTHON", std::nullopt);
  kel::testing::TempDir first, second;
  fs::create_directories(first.path() / "python3.13");
  write_script(first.path() / "python3.12.exe", "exit 0\n");
  write_script(second.path() / "python3.12", "exit 0\n");
  write_script(second.path() / "python3.11", "exit 0\n");
  ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());
  EXPECT_EQ(find_python().value(), "python3.12");
  EXPECT_FALSE(is_on_path("python3.13"));
  // Without a PATH there is nowhere to look: the answer is false, with no default search path
  // assumed.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_FALSE(is_on_path("python3.12"));
}

// A pyenv stand-in for a version that is not installed exits 127: the search goes on.
TEST(FindSpeechPython, PassesOverNamesThatDoNotRun) {
  ScopedEnv python("KEL_SPEECH_PYTHON", std::nullopt);
  // Each row fills a fresh directory that is the whole PATH. A name is accepted if its program
  // exits with 0; exit 3 is passed over just like 127, and so is a file without execute
  // permission. Rows that leave out "python3.12" also show that a gap between names does not stop
  // the search.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> scripts;  // name, body
    const char* found;                                         // none: the no-Python failure
  } cases[] = {
      {"the first that runs", {{"python3.13", "exit 0"}, {"python3.12", "exit 0"}}, "python3.13"},
      {"a stand-in is passed over",
       {{"python3.13", "exit 127"}, {"python3.12", "exit 0"}},
       "python3.12"},
      {"down to the last name",
       {{"python3.13", "exit 127"}, {"python3.12", "exit 127"}, {"python3.11", "exit 0"}},
       "python3.11"},
      {"a file that cannot be run",
       {{"python3.13", nullptr}, {"python3.11", "exit 0"}},
       "python3.11"},
      {"none runs", {{"python3.13", "exit 127"}, {"python3.11", "exit 3"}}, nullptr},
  };
  for (const auto& c : cases) {
    kel::testing::TempDir dir;
    for (const auto& [name, body] : c.scripts) {
      if (body == nullptr) {
        write_file(dir.path() / name, "");  // not executable
      } else {
        write_script(dir.path() / name, std::string(body) + "\n");
      }
    }
    ScopedEnv path("PATH", dir.path().string());
    auto found = find_python();
    if (c.found != nullptr) {
      // On failure the error text takes the place of the name, so a mismatch prints what went
      // wrong.
      EXPECT_EQ(found.ok() ? found.value() : found.error().display(), c.found) << c.what;
    } else {
      EXPECT_EQ(found.ok() ? found.value() : found.error().message,
                "no supported Python found for managed speech runtime (tried python3.13, "
                "python3.12, python3.11)")
          << c.what;
    }
  }
}

// Offline every try of the installer takes its time to give up: one call tries once.
TEST(SpeechCallRuntime, AFailedInstallationIsTriedOncePerCall) {
  UvShim uv;
  ScopedEnv failing("KEL_TEST_UV_MODE", "fail");
  SpeechEngine speech;
  // Keeps the outcome of its first try, failure included. Three get() calls return the same error
  // but log one "venv" line.
  SpeechCallRuntime call(*speech.engine);
  for (int i = 0; i < 3; ++i) {
    auto runtime = async::block_on(call.get());
    ASSERT_TRUE(runtime.ok());
    EXPECT_EQ(runtime->error().display(),
              "inference failed: uv exited with exit code: 2: uv: no network\n");
  }
  EXPECT_EQ(uv.calls().size(), 1u);
  // The failure is remembered per object and not in the engine, so a new one runs the installer
  // again.
  SpeechCallRuntime next_call(*speech.engine);
  EXPECT_FALSE(async::block_on(next_call.get()).value().ok());
  EXPECT_EQ(uv.calls().size(), 2u) << "a new call tries again";

  // Three local candidates in one transcription share one try: the count goes from 2 to 3, not to
  // 5.
  std::vector<formats::ModelSchema> local_models(3);
  for (std::size_t i = 0; i < local_models.size(); ++i) {
    local_models[i].id = local_models[i].name = "local-" + std::to_string(i);
    local_models[i].source = formats::MlxSource{"org/stt", std::nullopt};
  }
  formats::TranscribeRequest request;
  request.audio_path = "in.wav";
  auto transcribed =
      async::block_on(transcribe_with_candidates(*speech.engine, local_models, request)).value();
  EXPECT_FALSE(transcribed.ok());
  EXPECT_EQ(uv.calls().size(), 3u) << "three local candidates, one more try";
}

TEST(SpeechInstallerSetting, DefaultsToUvOnlyWhenAnExecutableUvIsOnPath) {
  kel::testing::TempDir dir;
  // The private directory is the entire PATH, so a "uv" installed on the machine cannot affect the
  // default.
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv unset("KEL_SPEECH_INSTALLER", std::nullopt);
  EXPECT_EQ(speech_installer().value(), SpeechInstaller::pip);
  write_file(dir.path() / "uv", "");
  EXPECT_EQ(speech_installer().value(), SpeechInstaller::pip);  // not executable
  write_script(dir.path() / "uv", "exit 0\n");
  EXPECT_EQ(speech_installer().value(), SpeechInstaller::uv);
  {
    // An explicit setting beats the default, although an executable "uv" is now on PATH.
    ScopedEnv pip("KEL_SPEECH_INSTALLER", "pip");
    EXPECT_EQ(speech_installer().value(), SpeechInstaller::pip);
  }
  // An unknown value is an error that quotes it; there is no quiet return to the default.
  ScopedEnv other("KEL_SPEECH_INSTALLER", "conda");
  EXPECT_EQ(speech_installer().error().message,
            "KEL_SPEECH_INSTALLER must be \"uv\" or \"pip\": conda");
}

TEST(ManagedSpeechRuntime, PipInstallerRunsVenvAndPipOfTheInterpreter) {
  kel::testing::TempDir dir;
  // A recording interpreter: "-m venv ROOT" makes ROOT/bin/python a recording copy of itself,
  // which "-m pip install ..." answers by creating the entry points.
  write_script(dir.path() / "python3.11", R"sh(
if [ "$1" = --version ]; then exit 0; fi
log="$KEL_TEST_PIP_LOG"; line=""; for a in "$@"; do line="$line|$a"; done
echo "$(basename "$0")${line}" >> "$log"
if [ "$2" = venv ]; then mkdir -p "$3/bin"; cp "$0" "$3/bin/python"; exit 0; fi
bin="$(dirname "$0")"; : > "$bin/mlx_audio.stt.generate"; : > "$bin/mlx_audio.tts.generate"
)sh");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // The log path comes from the environment because the script is copied into the new root: both
  // copies must append to the same file, whatever directory they run from.
  ScopedEnv log("KEL_TEST_PIP_LOG", (dir.path() / "pip.log").string());
  ScopedEnv installer("KEL_SPEECH_INSTALLER", "pip");
  ScopedEnv python("KEL_SPEECH_PYTHON", std::nullopt);
  ScopedEnv requirements("KEL_SPEECH_RUNTIME_REQUIREMENTS", "reqs.txt");
  ScopedEnv root("KEL_SPEECH_RUNTIME_DIR", (dir.path() / "rt").string());
  SpeechEngine speech;
  ASSERT_TRUE(speech.ensure().ok());
  // The interpreter found by the search creates the environment, then the copy inside the root
  // runs pip; the base name at the start of each line tells them apart. The script answers
  // --version before it logs, so the search's trial run leaves no line.
  EXPECT_EQ(read_file(dir.path() / "pip.log"),
            "python3.11|-m|venv|" + (dir.path() / "rt").string() + "\n" +
                "python|-m|pip|install|--disable-pip-version-check|--no-input|--force-reinstall|"
                "--require-hashes|-r|"
                "reqs.txt\n");
}

}  // namespace
}  // namespace kel::inference::speech
