// Local synthesis and transcription: the argument tables, the Kokoro device variables, the audio
// search of a scripted entry point, and the transcript shapes and their precedence.
#include <gtest/gtest.h>

#include "core/async/async.h"
#include "inference/engine/engine_home.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/local_synthesis.h"
#include "inference/speech/local_transcription.h"
#include "inference/speech/managed_speech_runtime.h"
#include "speech_fixture.h"

namespace kel::inference::speech {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Args = std::vector<std::string>;

// Checks local speech at two levels. Argument builders and transcript parsers are called directly
// and compared with tables, while whole synthesis and transcription calls run under
// async::block_on against shell scripts standing in for the entry points. ScriptedSynthesis hands
// its fake runtime straight to the synthesis call; the transcription test instead points
// KEL_SPEECH_RUNTIME_DIR at a fake root and goes through an engine. The scripts take their orders
// from environment variables, so a ScopedEnv has to stay alive until the call it steers has
// finished.
formats::SynthesizeRequest say(const char* text) {
  formats::SynthesizeRequest request;
  request.text = text;
  return request;
}

// Skips the three leading flag and value pairs, --model, --text and --output_path, so that a table
// row states just what its request adds.
Args tail_after_output(const Args& args) {
  EXPECT_GE(args.size(), 6u);
  return Args(args.begin() + 6, args.end());
}

TEST(SynthesisArguments, FamiliesLanguagesSpeedAndControls) {
  const fs::path dir = "/tmp/work";
  auto all_controls = say("hi");
  all_controls.reference_audio_path = "ref.wav";
  all_controls.reference_text = "ref";
  all_controls.voice_instruction = "calm";
  auto british = say("hi");
  // Upper case on purpose: the expected tails hold "b" for Kokoro and "en" for Qwen3-TTS, so the
  // language is matched without regard to case and then spelled in the form of the model family.
  british.language = "EN-GB";
  auto only_ref_text = say("hi");
  only_ref_text.reference_text = "ref";
  auto voiced = say("hi");
  // A voice that is set but empty still yields --voice followed by an empty argument; a request
  // that leaves it unset yields neither.
  voiced.voice = "";
  voiced.speed = 1.0f;
  auto slow = say("hi");
  slow.speed = 0.85f;

  struct Case {
    const char* repo;
    formats::SynthesizeRequest request;
    Args tail;
  };
  // The repository name picks the family. The same all_controls request gives three tails: nothing
  // for acme/other-tts, just the language code for Kokoro, and the reference audio, reference text
  // and instruction for Qwen3-TTS. With no language set, Kokoro still gets "a" while Qwen3-TTS
  // gets no --lang_code.
  const Case cases[] = {
      {"mlx-community/Kokoro-82M-6bit", say("hi"), {"--lang_code", "a"}},
      {"MLX-COMMUNITY/KOKORO-82M-6BIT", british, {"--lang_code", "b"}},
      {"mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit", british, {"--lang_code", "en"}},
      {"acme/other-tts", say("hi"), {}},
      {"acme/other-tts", all_controls, {}},
      {"mlx-community/Kokoro-82M-bf16", all_controls, {"--lang_code", "a"}},
      {"mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit", only_ref_text, {"--ref_text", "ref"}},
      {"mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit",
       all_controls,
       {"--ref_audio", "ref.wav", "--ref_text", "ref", "--instruct", "calm"}},
      {"acme/other-tts", voiced, {"--voice", "", "--speed", "1"}},
      {"acme/other-tts", slow, {"--speed", "0.85"}},
  };
  for (const auto& c : cases) {
    const Args args = synthesis_arguments(c.repo, dir, c.request);
    // Comparing with c.repo also shows that the name reaches --model as it was given: the
    // upper-case Kokoro row is recognised as Kokoro, yet its spelling is kept.
    EXPECT_EQ(Args(args.begin(), args.begin() + 6),
              (Args{"--model", c.repo, "--text", "hi", "--output_path", "/tmp/work"}));
    EXPECT_EQ(tail_after_output(args), c.tail) << c.repo;
  }
}

TEST(SynthesisArguments, KokoroLanguageCodesAndSpeedTexts) {
  // Codes, tags and English names map to one letter. Input is not trimmed, so " en-gb" misses the
  // British entry and gets the fallback "a", as do the unlisted "de" and a missing language.
  const std::pair<std::optional<std::string>, const char*> codes[] = {
      {std::nullopt, "a"}, {"en", "a"},
      {"JA", "j"},         {"japanese", "j"},
      {"zh-CN", "z"},      {"Mandarin", "z"},
      {"es", "e"},         {"French", "f"},
      {"en-gb", "b"},      {"British English", "b"},
      {" en-gb", "a"},     {"de", "a"},
  };
  for (const auto& [language, code] : codes)
    EXPECT_EQ(kokoro_lang_code(language), code) << language.value_or("<none>");
  EXPECT_EQ(speed_text(1.0f), "1");
  // The float nearest to 0.85 is slightly above it, about 0.85000002; the expected text is the
  // short decimal, not those extra digits.
  EXPECT_EQ(speed_text(0.85f), "0.85");
  EXPECT_EQ(speed_text(1.1f), "1.1");
  // Very small and very large speeds must stay in plain decimal notation, where default stream
  // formatting would switch to an exponent such as 1e-07.
  EXPECT_EQ(speed_text(1e-7f), "0.0000001");
  EXPECT_EQ(speed_text(20000000.0f), "20000000");
}

TEST(KokoroDevice, FirstSetVariableWinsEmptyIncluded) {
  using Pairs = EnvironmentPairs;
  {
    ScopedEnv kokoro("KEL_SPEECH_KOKORO_DEVICE", std::nullopt);
    ScopedEnv mlx("KEL_SPEECH_MLX_DEVICE", std::nullopt);
    // With both settings unset the device is "cpu". The order of the pairs matters to the checks
    // below, which read the device from index 0.
    EXPECT_EQ(kokoro_device_environment(),
              (Pairs{{"MLX_DEVICE", "cpu"}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}}));
  }
  {
    ScopedEnv kokoro("KEL_SPEECH_KOKORO_DEVICE", std::nullopt);
    ScopedEnv mlx("KEL_SPEECH_MLX_DEVICE", "gpu");
    EXPECT_EQ(kokoro_device_environment()[0].second, "gpu");
  }
  // Set to empty is not the same as unset: the empty value is taken, and the search does not go on
  // to "gpu" in the second variable.
  ScopedEnv kokoro("KEL_SPEECH_KOKORO_DEVICE", "");
  ScopedEnv mlx("KEL_SPEECH_MLX_DEVICE", "gpu");
  EXPECT_EQ(kokoro_device_environment()[0].second, "");
}

// One fake runtime with its log file. The member logs must stand before log, whose initialiser
// asks it for the file path; members are built in declaration order.
struct ScriptedSynthesis {
  FakeRuntime fake{testing::kRecordingTtsEntry};
  kel::testing::TempDir logs;
  ScopedEnv log{"KEL_TEST_SPEECH_LOG", logs.file("tts.log")};

  // Two results are nested here: the outer one tells whether the task ran, the inner one whether
  // synthesis succeeded. Just the outer one is checked, so tests can examine expected failures.
  SpeechResult<SynthesizedAudio> run(const std::string& repo) {
    auto ran = async::block_on(mlx_audio_synthesize(fake.runtime(), repo, "Label", say("hello")));
    EXPECT_TRUE(ran.ok());
    return std::move(ran.value());
  }
  // The script empties its log when it starts, so this holds the latest run alone.
  std::string last_log() const { return read_file(logs.path() / "tts.log"); }
};

TEST(LocalSynthesis, FindsTheAudioBelowTheWorkDirectoryWithDeviceVariablesForKokoroOnly) {
  ScriptedSynthesis synthesis;
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "audio");
  ScopedEnv device("KEL_SPEECH_KOKORO_DEVICE", "mps");
  auto kokoro = synthesis.run("mlx-community/Kokoro-82M-6bit");
  ASSERT_TRUE(kokoro.ok()) << kokoro.error().display();
  // The script writes "RIFF" plus the value of --text, so this proves that the text arrived and
  // that the returned file is the one from this run.
  EXPECT_EQ(read_file(kokoro->path), "RIFFhello");
  EXPECT_EQ(kokoro->path.filename(), "audio_000.wav");
  // The script puts the file in a "nested" directory under --output_path; the work directory is
  // therefore two levels above the file.
  EXPECT_TRUE(kokoro->path.parent_path().parent_path().filename().string().starts_with(
      "kel-inference-tts-"));
  EXPECT_EQ(kokoro->model_label, "Label");
  EXPECT_NE(synthesis.last_log().find("MLX_DEVICE=mps MPS=1\n"), std::string::npos);

  // KEL_SPEECH_KOKORO_DEVICE is still "mps" here. The script prints "unset" for a variable it does
  // not have, so this run shows that the setting does not reach other models.
  auto other = synthesis.run("acme/other-tts");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(synthesis.last_log().find("MLX_DEVICE=unset MPS=unset\n"), std::string::npos);
  EXPECT_NE(kokoro->path.parent_path(), other->path.parent_path());
}

TEST(LocalSynthesis, NoAudioFileFailsWithTheStandardErrorAndTheKokoroHint) {
  ScriptedSynthesis synthesis;
  // The script exits with 0 but leaves just speech.txt, so the failure comes from the audio search
  // and not from the exit status. The message ends with the script's standard error, newline
  // included, which is why the Kokoro hint begins with ". " after a line break.
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "other");
  EXPECT_EQ(synthesis.run("acme/other-tts").error().display(),
            "inference failed: mlx-audio synthesis produced no audio file: synthesis done\n");
  EXPECT_EQ(synthesis.run("mlx-community/Kokoro-82M-bf16").error().display(),
            "inference failed: mlx-audio synthesis produced no audio file: synthesis done\n. "
            "Kokoro models may crash on GPU \xE2\x80\x94 try KEL_SPEECH_KOKORO_DEVICE=cpu or use "
            "the default Qwen3-TTS model");
}

formats::TranscribeRequest hear(const char* path) {
  formats::TranscribeRequest request;
  request.audio_path = path;
  return request;
}

TEST(TranscriptionArguments, EightAtLeastThenLanguageContextVerbose) {
  const fs::path base = "/tmp/w/transcript";
  // The transcript path is passed without an extension, and "a b.wav" stays one argument despite
  // its space.
  EXPECT_EQ(transcription_arguments("repo/stt", base, hear("a b.wav")),
            (Args{"--model", "repo/stt", "--audio", "a b.wav", "--output-path", "/tmp/w/transcript",
                  "--format", "json"}));
  auto full = hear("x.wav");
  full.language = "English";
  full.prompt = "names: Kel";
  full.timestamps = true;
  const Args args = transcription_arguments("repo/stt", base, full);
  // The first eight arguments are the fixed ones checked above. "English" is shortened to "en",
  // the prompt becomes --context, and timestamps add --verbose.
  EXPECT_EQ(Args(args.begin() + 8, args.end()),
            (Args{"--language", "en", "--context", "names: Kel", "--verbose"}));
}

TEST(ParseTranscriptJson, Shapes) {
  // A string "text" at the top wins, even when empty. If it is no string, the string texts under
  // "transcripts" are joined with newlines and other items skipped: "a" and "c" give "a\nc". A
  // top-level array is joined with spaces instead, and "Content" is read where "text" is absent,
  // but not where "text" has the wrong type. A join that comes out empty counts as no transcript.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"text": "hello"})", "hello"},
      {R"( {"text": ""} )", ""},
      {R"({"text": 1, "transcripts": [{"text": "a"}, {"x": 1}, 3, {"text": "c"}]})", "a\nc"},
      {R"({"transcripts": []})", std::nullopt},
      {R"({"transcripts": [{"text": ""}]})", std::nullopt},
      {R"([{"text": "one"}, {"Content": "two"}, {"text": 5, "Content": "skip"}, "x"])", "one two"},
      {R"([{"other": 1}])", std::nullopt},
      {R"({"segments": [{"text": "a"}]})", std::nullopt},
      {"log line\n{\"text\": \"hi\"}", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_transcript_json(text), expected) << text;
}

TEST(ReadTranscriptFile, JsonFileFirstThenTheBasePath) {
  kel::testing::TempDir dir;
  const fs::path base = dir.path() / "transcript";
  // Neither file exists yet, which is a success without a value and not an error.
  EXPECT_FALSE(read_transcript_file(base)->has_value());
  write_file(base, R"({"text": "from base"})");
  EXPECT_EQ(read_transcript_file(base).value(), "from base");
  // A JSON file that parses but holds no known text shape does not end the search: the base path
  // is still read.
  write_file(dir.path() / "transcript.json", R"({"segments": []})");
  EXPECT_EQ(read_transcript_file(base).value(), "from base");
  write_file(dir.path() / "transcript.json", R"({"text": "from json"})");
  EXPECT_EQ(read_transcript_file(base).value(), "from json");
  // These bytes are not valid UTF-8. The base file still holds usable text, so the Io error shows
  // that an undecodable JSON file stops the read without falling back.
  write_file(dir.path() / "transcript.json", "\xFF\xFE");
  EXPECT_EQ(read_transcript_file(base).error().kind, InferenceError::Kind::Io);
}

formats::ModelSchema parakeet() {
  formats::ModelSchema model;
  model.id = "mlx/parakeet:default";
  // This name, not the id or the repository, is what the transcript reports as model_used.
  model.name = "Parakeet";
  model.source = formats::MlxSource{"mlx-community/parakeet-tdt-0.6b-v3", std::nullopt};
  return model;
}

// The speech-to-text entry point prints "$KEL_TEST_STT_STDOUT" and, when
// "$KEL_TEST_STT_FILE" is set, writes it to the transcript path with the extension "json".
constexpr const char* kScriptedSttEntry = R"sh(
out=""; while [ $# -gt 0 ]; do [ "$1" = --output-path ] && out="$2"; shift; done
printf '%s' "$KEL_TEST_STT_STDOUT"; echo "stt log" >&2
if [ -n "$KEL_TEST_STT_FILE" ]; then printf '%s' "$KEL_TEST_STT_FILE" > "$out.json"; fi
)sh";

TEST(LocalTranscription, FileBeforeStandardOutputAndTheNoTextFailure) {
  FakeRuntime fake("exit 0\n", kScriptedSttEntry);
  inference::testing::EngineHome home;
  // Points the managed runtime at the fake root, which already has its interpreter and both entry
  // points, so no installation is needed.
  ScopedEnv root("KEL_SPEECH_RUNTIME_DIR", fake.runtime().root.string());
  auto engine = new_inference_engine(home.config());
  // Both variables last for one call, and block_on returns before they are restored. An empty file
  // argument makes the script write no transcript file, leaving standard output as the source.
  auto transcribe = [&](const char* file, const char* out) {
    ScopedEnv f("KEL_TEST_STT_FILE", file);
    ScopedEnv o("KEL_TEST_STT_STDOUT", out);
    auto request = hear("in.wav");
    request.language = "English";
    SpeechCallRuntime runtime(*engine);
    return async::block_on(mlx_audio_transcribe(runtime, parakeet(), request)).value();
  };
  auto from_file = transcribe(R"({"text": "file text"})", R"({"text": "stdout text"})");
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  EXPECT_EQ(from_file->text, "file text");
  EXPECT_EQ(from_file->model_used, "Parakeet");
  // The transcript repeats the language as requested, although the command line carries the short
  // code "en".
  EXPECT_EQ(from_file->language, "English");
  EXPECT_EQ(transcribe("", R"({"text": "stdout text"})")->text, "stdout text");
  // The log line before the object keeps standard output from parsing as JSON, so there is no
  // text, and the error quotes standard error instead.
  EXPECT_EQ(transcribe("", "loading\n{\"text\": \"x\"}\n").error().display(),
            "inference failed: mlx-audio transcription returned no text: stt log\n");
}

}  // namespace
}  // namespace kel::inference::speech
