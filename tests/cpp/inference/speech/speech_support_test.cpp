// The runners of speech child processes and the shared helpers: outputs past the pipe buffers,
// lossy decoding, exit and signal texts, detached children, scratch directories, the ElevenLabs
// key, the audio search and language codes.
#include "inference/speech/speech_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/async/async.h"
#include "speech_fixture.h"

namespace kel::inference::speech {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;
using testing::ScopedEnv;
using testing::write_file;

// Exercises the code that starts speech child processes, and the small helpers around it, against
// real shell scripts and real directories. Most runner tests build a FakeRuntime whose
// text-to-speech entry point is a short script, start it through run_tts and compare both output
// texts or the exact error. A call returns two nested results: the outer one for the task, which
// run_tts expects to be good, and the inner one for the child, which it hands to the test.
SpeechResult<SpeechOutput> run_tts(const SpeechRuntime& runtime, std::vector<std::string> args = {},
                                   EnvironmentPairs env = {}) {
  auto ran = async::block_on(
      run_speech_subcommand_with_env(runtime, "tts.generate", std::move(args), std::move(env)));
  EXPECT_TRUE(ran.ok());
  return std::move(ran.value());
}

TEST(SpeechRunner, DrainsBothPipesPastTheirBuffersAndDecodesLossily) {
  // Each stream carries 300000 bytes, far more than the 65536 a Linux pipe holds by default. If
  // either pipe were left unread, the child would block in a write and never exit. The byte \377
  // is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
  FakeRuntime fake(
      "head -c 300000 /dev/zero | tr '\\000' o\n"
      "head -c 300000 /dev/zero | tr '\\000' e >&2\n"
      "printf 'x\\377y' >&2\n");
  auto out = run_tts(fake.runtime());
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->stdout_text, std::string(300000, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(300000, 'e') + "x\xEF\xBF\xBDy");
}

TEST(SpeechRunner, FailureTextsNameTheEntryPointAndStatus) {
  struct Case {
    const char* body;
    std::string expected_tail;
  };
  // Just standard error is quoted: the second script prints "out only" to standard output, and the
  // text after its exit code stays empty. The third script kills itself, so a signal with its name
  // is reported in place of an exit code.
  const Case cases[] = {
      {"printf 'bad \\377' >&2; exit 3\n", " exited with exit code: 3: bad \xEF\xBF\xBD"},
      {"printf 'out only'; exit 1\n", " exited with exit code: 1: "},
      {"kill -9 $$\n", " exited with signal: 9 (SIGKILL): "},
  };
  for (const auto& c : cases) {
    FakeRuntime fake(c.body);
    auto out = run_tts(fake.runtime());
    ASSERT_FALSE(out.ok()) << c.body;
    EXPECT_EQ(out.error().display(),
              "inference failed: " + fake.runtime().tts_script.string() + c.expected_tail);
  }
}

TEST(SpeechRunner, SuccessWithOnlyStandardErrorGivesAnEmptyFirstText) {
  FakeRuntime fake("echo warming up >&2\n");
  auto out = run_tts(fake.runtime());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "warming up\n");
}

TEST(SpeechRunner, ExtraEnvironmentOverTheInheritedOneLaterPairWins) {
  ScopedEnv inherited("KEL_TEST_INHERITED", "from-parent");
  FakeRuntime fake("printf '%s|%s' \"$KEL_TEST_INHERITED\" \"$KEL_TEST_PAIR\"\n");
  // The child sees the parent's variables plus the extra pairs. The same name is given twice, and
  // the later value must be the one that counts.
  auto out = run_tts(fake.runtime(), {}, {{"KEL_TEST_PAIR", "first"}, {"KEL_TEST_PAIR", "second"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "from-parent|second");
}

TEST(SpeechRunner, ArgumentsArePassedWithoutAShell) {
  FakeRuntime fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // The script brackets each argument it receives. A shell in between would split "a b", expand
  // $HOME, drop the empty argument and run ls.
  auto out = run_tts(fake.runtime(), {"a b", "$HOME", "", ";ls"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "[a b][$HOME][][;ls]");
}

TEST(SpeechRunner, UnknownSubcommandsStartNothing) {
  FakeRuntime fake("touch \"$0.ran\"\n");
  // The name must match exactly: other case, a trailing space, a prefix and the empty string are
  // all refused. The script would leave a ".ran" file beside itself, so its absence proves that no
  // child was started.
  for (const char* subcommand : {"TTS.GENERATE", "tts.generate ", "tts", ""}) {
    auto out = async::block_on(run_speech_subcommand(fake.runtime(), subcommand, {}));
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().display(),
              "inference failed: unknown speech subcommand: " + std::string(subcommand));
  }
  EXPECT_FALSE(fs::exists(fake.runtime().tts_script.string() + ".ran"));
}

TEST(SpeechRunner, MissingProgramAndNonExecutableEntryPoint) {
  // A program that cannot be found gives the system's error text after its name, with no exit
  // status, since nothing ran.
  auto missing = async::block_on(run_install_command("kel-no-such-installer", {"venv"})).value();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "inference failed: kel-no-such-installer: No such file or directory (os error 2)");

  // The entry point exists but has lost its execute permission, which must be reported as a failed
  // start and not as a missing file.
  FakeRuntime fake;
  ::chmod(fake.runtime().tts_script.c_str(), 0644);
  auto out = run_tts(fake.runtime());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "inference failed: " + fake.runtime().tts_script.string() +
                                       ": Permission denied (os error 13)");
}

TEST(SpeechRunner, AnAbandonedWaiterLeavesTheChildRunning) {
  FakeRuntime fake("sleep 0.3; touch \"$1\"\n");
  const fs::path marker = fake.scratch() / "finished";
  // The wait ends after 50 ms while the script sleeps for 300 ms before creating the marker. The
  // marker can thus appear only if dropping the waiter does not stop the child.
  auto waited = async::block_on(
      async::timeout(std::chrono::milliseconds(50),
                     run_speech_subcommand(fake.runtime(), "tts.generate", {marker.string()})));
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->ok());  // timed out: the waiter is gone
  // Polls for up to 200 × 25 ms = 5 s, so a slow machine does not fail the test and a fast one
  // does not wait long.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ExitStatusText, DecimalHexadecimalAndSignals) {
  EXPECT_EQ(exit_status_text({1, 0}), "exit code: 1");
  EXPECT_EQ(exit_status_text({255, 0}), "exit code: 255");
  // As a signed int this code is negative. It is shown as unsigned hexadecimal, while small codes
  // such as 255 stay decimal.
  EXPECT_EQ(exit_status_text({static_cast<int>(0xC0000005u), 0}), "exit code: 0xc0000005");
  // With a signal number present, the exit code of -1 is ignored.
  EXPECT_EQ(exit_status_text({-1, 15}), "signal: 15 (SIGTERM)");
}

TEST(TempWorkPath, PrivateDistinctDirectoriesWithThePrefix) {
  // The same label twice must still give two directories, so parallel calls do not mix their
  // files.
  auto first = temp_work_path("audio-out");
  auto second = temp_work_path("audio-out");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  for (const auto& dir : {*first, *second}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Access for the owner alone: in a shared temporary directory other users can neither list nor
    // read the work files.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(dir.filename().string().starts_with("kel-inference-audio-out-"));
    fs::remove(dir);
  }
}

// Takes the authentication kind as a parameter so that a test can vary it while the provider stays
// "elevenlabs".
formats::ModelSchema proprietary_model(formats::ProprietaryAuth auth) {
  formats::ModelSchema model;
  model.id = "elevenlabs/test:latest";
  model.source =
      formats::ProprietarySource{"elevenlabs", "http://127.0.0.1:1", std::move(auth), {}};
  return model;
}

TEST(RequireEnvVar, ModelKindsAndKeyValues) {
  const char* var = "KEL_TEST_ELEVEN_KEY";
  formats::ModelSchema mlx;
  mlx.id = "mlx/x:1";
  mlx.source = formats::MlxSource{"mlx-community/x", std::nullopt};
  EXPECT_EQ(require_env_var(mlx).error().display(),
            "inference failed: model mlx/x:1 is not an ElevenLabs proprietary model");
  // The provider matches here, yet the model is refused: an API key variable is required, and a
  // bearer token does not qualify.
  EXPECT_EQ(require_env_var(proprietary_model(formats::BearerTokenEnv{var})).error().message,
            "model elevenlabs/test:latest is not an ElevenLabs proprietary model");

  const auto model = proprietary_model(formats::ApiKeyEnv{var});
  {
    ScopedEnv unset(var, std::nullopt);
    EXPECT_EQ(require_env_var(model).error().message,
              "missing environment variable KEL_TEST_ELEVEN_KEY");
  }
  {
    // An empty key is accepted and returned as it is; only an unset variable counts as missing.
    ScopedEnv empty(var, "");
    auto access = require_env_var(model);
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(access->api_key, "");
    EXPECT_EQ(access->endpoint, "http://127.0.0.1:1");
  }
  {
    ScopedEnv kept(var, " sk-untrimmed ");
    EXPECT_EQ(require_env_var(model)->api_key, " sk-untrimmed ");
  }
  {
    // A line break in a key would end its HTTP header and start another one, so such a value is
    // refused. The message names the variable and leaves the value out.
    ScopedEnv broken(var, "sk-SECRET\r\nX-Injected: 1");
    auto refused = require_env_var(model);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "environment variable KEL_TEST_ELEVEN_KEY holds CR, LF or NUL");
  }
}

TEST(AudioSearch, SortedFirstMatchExactExtensionsAndNoLinks) {
  kel::testing::TempDir dir;
  write_file(dir.path() / "b.wav", "");
  write_file(dir.path() / "a.WAV", "");
  write_file(dir.path() / ".wav", "");
  write_file(dir.path() / "notes.txt", "");
  write_file(dir.path() / "sub" / "a.flac", "");
  // A link back to its own parent: a search that followed it would go round in a circle.
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  fs::create_symlink(dir.path() / "b.wav", dir.path() / "0-link.wav");
  // In sorted order ".wav" comes first but is a bare name without an extension, "0-link.wav" is a
  // link, and "a.WAV" has the wrong case. That leaves "b.wav" as the first match.
  auto found = find_first_file_in_dir(dir.path());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->value(), dir.path() / "b.wav");

  fs::remove(dir.path() / "b.wav");
  // With no match left at the top, the search goes down into "sub".
  EXPECT_EQ(find_first_file_in_dir(dir.path())->value(), dir.path() / "sub" / "a.flac");

  kel::testing::TempDir empty;
  write_file(empty.path() / "speech.ogg", "");
  // No audio is a success without a value, since .ogg is not among the extensions looked for; a
  // directory that does not exist is an error.
  EXPECT_FALSE(find_first_file_in_dir(empty.path())->has_value());
  auto missing = find_first_file_in_dir(empty.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2)");
}

TEST(NormalizeLanguageCode, Table) {
  // Codes, regional tags with "-" or "_" and English names are matched without regard to case. An
  // unlisted language such as "de" and the empty string both become "en".
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"},      {"EN-US", "en"},    {"en_us", "en"}, {"English", "en"},
      {"es", "es"},      {"Spanish", "es"},  {"FR", "fr"},    {"french", "fr"},
      {"ja", "ja"},      {"Japanese", "ja"}, {"zh", "zh"},    {"Mandarin", "zh"},
      {"chinese", "zh"}, {"de", "en"},       {"", "en"},      {" en", "en"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(normalize_language_code(input), expected) << input;
}

TEST(ElevenLabsAddress, TrailingSlashesAreDropped) {
  // All trailing slashes go, however many, because the path brings its own leading one.
  for (const char* endpoint : {"http://h:1", "http://h:1/", "http://h:1//"})
    EXPECT_EQ(elevenlabs_address(endpoint, "/v1/speech-to-text"), "http://h:1/v1/speech-to-text");
}

}  // namespace
}  // namespace kel::inference::speech
