// The ElevenLabs backends against a loopback server and the candidate loops of both directions:
// addresses, headers, bodies and parts, status and body texts, files written, warnings, and
// the API key kept out of every error.
#include <gtest/gtest.h>

#include <mutex>

#include "core/async/async.h"
#include "core/http/loopback_server.h"
#include "core/http/secret_forms.h"
#include "core/trace.h"
#include "inference/engine/engine_home.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/speech_to_text.h"
#include "inference/speech/text_to_speech.h"
#include "speech_fixture.h"

namespace kel::inference::speech {
namespace {

namespace fs = std::filesystem;
using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::ServerRequest;
using testing::FakeRuntime;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Models carry this variable's name instead of the key, so a test can take the key away by
// unsetting the variable.
constexpr const char* kKeyVar = "KEL_TEST_ELEVENLABS_KEY";
// A distinctive text, so that a plain substring search finds it in any error or trace that lets it
// through.
constexpr const char* kKey = "sk-eleven-RECOGNISABLE-5d1e";

// A loopback ElevenLabs that answers every request with one scripted response. The server
// thread sends a copy taken under the lock: a test scripts the next response as soon as the
// client has read the last one, which may be before the server's send has returned.
struct FakeElevenLabs {
  void answer_with(std::string next) {
    std::lock_guard lock(mutex);
    reply = std::move(next);
  }
  std::string current_reply() {
    std::lock_guard lock(mutex);
    return reply;
  }

  // The mutex and the reply are declared before the server because its handler uses both. Members
  // are built in this order and destroyed in reverse, so both exist before the server starts and
  // outlast it.
  std::mutex mutex;
  std::string reply = response(200, "AUDIO");
  LoopbackServer server{[this](ServerConnection& c, const ServerRequest&) {
    const std::string scripted = current_reply();
    c.send(scripted);
  }};

  // The suffix lets a test add trailing slashes to the base address; "/" and "//" must still lead
  // to a path that starts with a single "/v1".
  std::string endpoint(const char* suffix = "") const { return server.url("") + suffix; }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. If
  // nothing arrived, an empty request is returned, so the caller's comparisons fail instead of
  // back() being called on an empty vector.
  ServerRequest only_request() const {
    auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ServerRequest{} : all.back();
  }
};

// The provider must be spelled exactly "elevenlabs": the last test in this file changes the case
// and the model is no longer served.
formats::ModelSchema elevenlabs_model(const std::string& endpoint, const char* name) {
  formats::ModelSchema model;
  model.id = std::string("elevenlabs/") + name;
  model.name = name;
  model.source =
      formats::ProprietarySource{"elevenlabs", endpoint, formats::ApiKeyEnv{kKeyVar}, {}};
  return model;
}

formats::ModelSchema mlx_model(const char* id, const char* name, const char* repo) {
  formats::ModelSchema model;
  model.id = id;
  model.name = name;
  model.source = formats::MlxSource{repo, std::nullopt};
  return model;
}

// Member order matters. The key is in the environment and the home exists before the engine is
// built from its config, and both outlive the engine.
struct SpeechFixture : ::testing::Test {
  inference::testing::EngineHome home;
  ScopedEnv key{kKeyVar, kKey};
  EngineHandle engine = new_inference_engine(home.config());
  kel::testing::TempDir out;

  // Runs the whole candidate loop to its end on the test thread. The value() call unwraps what
  // block_on adds; a speech failure stays inside the returned SpeechResult for the test to
  // examine.
  SpeechResult<formats::SynthesizeResult> synthesize(std::vector<formats::ModelSchema> models,
                                                     formats::SynthesizeRequest request) {
    return async::block_on(
               synthesize_with_candidates(*engine, std::move(models), std::move(request)))
        .value();
  }
  SpeechResult<formats::TranscribeResult> transcribe(std::vector<formats::ModelSchema> models,
                                                     formats::TranscribeRequest request) {
    return async::block_on(
               transcribe_with_candidates(*engine, std::move(models), std::move(request)))
        .value();
  }
};

formats::SynthesizeRequest say(const char* text) {
  formats::SynthesizeRequest request;
  request.text = text;
  return request;
}

// Picks two headers out of the raw request head, in the order of this list and not the order on
// the wire. A missing header adds nothing, so a comparison with the full expected string catches
// it. The names are matched with their exact case.
std::string header_lines(const std::string& head) {
  std::string out;
  for (const char* name : {"xi-api-key", "Content-Type"}) {
    const auto at = head.find(std::string("\r\n") + name + ": ");
    // The match begins at the line break before the name, hence the 2 that is skipped and
    // subtracted. With at = 20 and the next line break at 35, substr(22, 13) gives the header
    // without either break.
    if (at != std::string::npos)
      out += head.substr(at + 2, head.find("\r\n", at + 2) - at - 2) + ";";
  }
  return out;
}

formats::TranscribeRequest hear(std::string path) {
  formats::TranscribeRequest request;
  request.audio_path = std::move(path);
  return request;
}

using ElevenLabsTts = SpeechFixture;

TEST_F(ElevenLabsTts, AddressHeadersSortedBodyAndTheWrittenFile) {
  FakeElevenLabs fake;
  auto request = say("Bonjour");
  request.language = "fr";
  request.output_path = out.file("deep/er/speech.wav");
  // The old content is longer than "AUDIO", so a write that did not truncate the file would leave
  // a tail behind and fail the comparison below.
  write_file(*request.output_path, "OLD CONTENT THAT IS LONGER");
  auto result = synthesize({elevenlabs_model(fake.endpoint("//"), "eleven_flash_v2_5")}, request);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto sent = fake.only_request();
  // The request names no voice, so the path holds the default one, and voice_used has to report
  // that same id. The double slash at the end of the endpoint is gone.
  EXPECT_EQ(sent.target, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100");
  EXPECT_EQ(header_lines(sent.head),
            std::string("xi-api-key: ") + kKey + ";Content-Type: application/json;");
  // The keys are in alphabetical order, which makes the body text stable enough to compare as a
  // whole.
  EXPECT_EQ(sent.body, R"({"language_code":"fr","model_id":"eleven_flash_v2_5","text":"Bonjour"})");
  EXPECT_EQ(read_file(*request.output_path), "AUDIO");
  EXPECT_EQ(result->audio_path, *request.output_path);
  EXPECT_EQ(result->media_type, "audio/wav");
  EXPECT_EQ(result->model_used, "eleven_flash_v2_5");
  EXPECT_EQ(result->voice_used, "JBFqnCBsd6RMkjVDRZzb");
}

// A voice id is percent-encoded as one path segment: in "a b/\xC3\xA9" the space becomes %20, the
// slash %2F, so it cannot start a new segment, and the two bytes of the accented letter %C3%A9.
// The format name is accepted in upper case too, and voice_used reports the id as it was given,
// not in its encoded form.
TEST_F(ElevenLabsTts, VoicesFormatsAndDefaultPaths) {
  struct Case {
    std::optional<std::string> voice;
    const char* format;
    const char* target;
    const char* media_type;
    const char* file_name;
  };
  const Case cases[] = {
      {"a b/\xC3\xA9", "MP3", "/v1/text-to-speech/a%20b%2F%C3%A9?output_format=mp3_44100_128",
       "audio/mpeg", "speech.mp3"},
      {"", "flac", "/v1/text-to-speech/?output_format=wav_44100", "audio/flac", "speech.flac"},
      {"Voice42", "pcm", "/v1/text-to-speech/Voice42?output_format=pcm_16000", "audio/L16",
       "speech.pcm"},
  };
  for (const auto& c : cases) {
    // A new server for each case, because only_request expects exactly one request in the log.
    FakeElevenLabs fake;
    fake.answer_with(response(200, ""));
    auto request = say("hi");
    request.voice = c.voice;
    request.format = c.format;
    auto result = synthesize({elevenlabs_model(fake.endpoint(), "m")}, request);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(fake.only_request().target, c.target);
    EXPECT_EQ(fake.only_request().body, R"({"model_id":"m","text":"hi"})");
    EXPECT_EQ(result->media_type, c.media_type);
    EXPECT_EQ(result->voice_used, c.voice);
    // Without an output path the backend makes its own directory with a known prefix and puts the
    // default file name in it.
    const fs::path written = result->audio_path;
    EXPECT_EQ(written.filename(), c.file_name);
    EXPECT_TRUE(written.parent_path().filename().string().starts_with("kel-inference-audio-out-"));
    EXPECT_EQ(read_file(written), "");  // an empty 200 body is an empty file
  }
}

// The default file name is made of a fixed stem and one of the five formats: a format that
// would put a path into it, or any other text, fails before a request is sent, and so does a
// path that NUL would cut short.
TEST_F(ElevenLabsTts, UnknownFormatsAndPathsWithNulAreRefusedBeforeAnyRequest) {
  using namespace std::string_literals;
  // Longer than the part of a format that an error quotes: of the 300 characters the message keeps
  // 256 and then says "[cut]".
  const std::string long_format(300, 'f');
  struct Case {
    std::string format;
    std::optional<std::string> output_path;
    std::optional<std::string> reference_audio_path;
    std::string error;
  };
  // Starts with the closing quote, so each expected text below is the opening words, the quoted
  // format and this tail.
  const std::string known = "': expected one of wav, mp3, pcm, m4a, flac";
  // The s suffix keeps the bytes after the NUL. As plain C strings these paths would end at the
  // NUL, and the cases would test ordinary valid paths.
  const Case cases[] = {
      {"../../../../planted", {}, {}, "unknown audio format '../../../../planted" + known},
      {"wav/../x", {}, {}, "unknown audio format 'wav/../x" + known},
      {"ogg", {}, {}, "unknown audio format 'ogg" + known},
      {"", {}, {}, "unknown audio format '" + known},
      {long_format,
       {},
       {},
       "unknown audio format '" + long_format.substr(0, 256) + " [cut]" + known},
      {"wav",
       out.file("o.wav") + "\0.txt"s,
       {},
       "invalid path '" + out.file("o.wav") + "\0.txt"s +
           "': file name contained an unexpected NUL byte"},
      {"wav",
       {},
       "r.wav\0x"s,
       "invalid path 'r.wav\0x"s + "': file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    FakeElevenLabs fake;
    auto request = say("hi");
    request.format = c.format;
    request.output_path = c.output_path;
    request.reference_audio_path = c.reference_audio_path;
    auto refused = synthesize({elevenlabs_model(fake.endpoint(), "m")}, request);
    ASSERT_FALSE(refused.ok()) << c.format;
    EXPECT_EQ(refused.error().display(), "inference failed: " + c.error);
    EXPECT_TRUE(fake.server.requests().empty()) << c.format;
  }
  // The refused calls left nothing behind, not even "o.wav", the name that remains when the path
  // is cut at its NUL.
  EXPECT_TRUE(fs::is_empty(out.path()));

  FakeElevenLabs fake;
  // Transcription applies the same rule to the audio path. The expected text has no "inference
  // failed: " because message is the bare text and display() adds the prefix.
  auto heard = transcribe({elevenlabs_model(fake.endpoint(), "scribe_v1")}, hear("a.wav\0b"s));
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error().message,
            "invalid path 'a.wav\0b"s + "': file name contained an unexpected NUL byte");
  EXPECT_TRUE(fake.server.requests().empty());
}

// The capture starts before the first call, so the traces of all three failures are searched for
// the key, not just the returned errors.
TEST_F(ElevenLabsTts, FailuresNameStatusAndBodyNeverTheKey) {
  core::ScopedTraceCapture capture;
  FakeElevenLabs fake;
  // \xFF is not valid UTF-8, so the error must show the replacement character, bytes EF BF BD, in
  // its place.
  fake.answer_with(response(429, "slow \xFF down"));
  auto limited = synthesize({elevenlabs_model(fake.endpoint(), "m")}, say("hi"));
  EXPECT_EQ(
      limited.error().display(),
      "inference failed: ElevenLabs TTS returned 429 Too Many Requests: slow \xEF\xBF\xBD down");
  fake.answer_with(response(401, R"({"detail":"bad key"})"));
  EXPECT_EQ(synthesize({elevenlabs_model(fake.endpoint(), "m")}, say("hi")).error().message,
            R"(ElevenLabs TTS returned 401 Unauthorized: {"detail":"bad key"})");

  // The key is put into the address itself. A connection error that quoted its URL would reveal
  // it, even though the request never reached a server that could echo the header.
  auto unreachable =
      synthesize({elevenlabs_model(std::string("http://127.0.0.1:1/") + kKey, "m")}, say("hi"));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().message.starts_with("ElevenLabs TTS request failed: "));
  EXPECT_EQ(unreachable.error().message.find(kKey), std::string::npos);
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find(kKey), std::string::npos);
    for (const auto& field : event.fields) {
      // Fields hold one of several value types; get_if gives null for the others, and only text
      // can contain the key.
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find(kKey), std::string::npos) << field.name;
      }
    }
  }
}

TEST_F(ElevenLabsTts, AnEchoingPeerNeverGetsTheKeyIntoAnError) {
  // A gateway that answers with the request it got, as it came and in base64, at length.
  LoopbackServer echo([](ServerConnection& c, const ServerRequest& r) {
    // The head contains the key's header line. The base64 copy catches a filter that looks for the
    // plain spelling alone, and the 10000 dots push the body well past the length at which errors
    // are cut.
    c.send(response(401, r.head + http::testing::base64(r.head) + std::string(10000, '.')));
  });
  // The transcription call reads its audio before sending, so the file has to exist for the
  // request to reach the echo.
  write_file(out.path() / "a.wav", "W");
  const auto model = elevenlabs_model(echo.url(""), "m");
  const std::string texts[] = {synthesize({model}, say("hi")).error().message,
                               transcribe({model}, hear(out.file("a.wav"))).error().message};
  for (const std::string& text : texts) {
    // The redaction mark proves that the echoed head did get into the error. Without this check,
    // an error that dropped the body would pass the key check for no good reason.
    EXPECT_NE(text.find("xi-api-key: [REDACTED]"), std::string::npos) << text;
    EXPECT_EQ(http::testing::leaked_form(text, kKey), "") << text;
    EXPECT_TRUE(text.ends_with(". [cut]")) << text.substr(text.size() - 20);
    // The dots alone are 10000 characters, so this bound fails if the peer's body is quoted uncut.
    EXPECT_LT(text.size(), 4200u);
  }
}

// The same request is sent twice. In strict mode it fails before anything goes out; otherwise it
// is sent without the two controls, and a single warning says so.
TEST_F(ElevenLabsTts, QwenControlsAreRefusedWhenStrictElseIgnoredWithAWarning) {
  FakeElevenLabs fake;
  auto request = say("hi");
  request.reference_audio_path = "ref.wav";
  request.voice_instruction = "calm";
  request.strict_capabilities = true;
  EXPECT_EQ(synthesize({elevenlabs_model(fake.endpoint(), "m")}, request).error().message,
            "ElevenLabs backend does not support Qwen3-TTS advanced controls "
            "[\"reference_audio_path\", \"voice_instruction\"]; route to a Qwen3-TTS model or set "
            "strict_capabilities = false");
  EXPECT_TRUE(fake.server.requests().empty());

  request.strict_capabilities = false;
  core::ScopedTraceCapture capture;
  ASSERT_TRUE(synthesize({elevenlabs_model(fake.endpoint(), "m")}, request).ok());
  // only_request still holds here because the strict attempt above sent nothing to this server.
  EXPECT_EQ(fake.only_request().body, R"({"model_id":"m","text":"hi"})");
  auto events = capture.events();
  // Other parts of the program may trace during the call, so only this target's events are kept
  // before they are counted.
  std::erase_if(events, [](const auto& e) { return e.target != "kel_inference"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kel_inference");
  EXPECT_EQ(events[0].level, core::TraceLevel::warn);
  EXPECT_EQ(events[0].message, "Qwen3-TTS advanced controls ignored by ElevenLabs backend");
  // The warning lists the names of the ignored controls and not their values, so neither "ref.wav"
  // nor "calm" appears in it.
  EXPECT_EQ(events[0].fields,
            (std::vector<core::TraceField>{
                {"model", std::string("m")},
                {"fields", std::string("[\"reference_audio_path\", \"voice_instruction\"]")}}));
}

// Local candidates run a recording entry point in a ready runtime under KEL_SPEECH_RUNTIME_DIR.
struct LocalSpeechFixture : SpeechFixture {
  // Declared before the two variables below because they take their paths from it.
  FakeRuntime fake{testing::kRecordingTtsEntry};
  ScopedEnv root{"KEL_SPEECH_RUNTIME_DIR", fake.runtime().root.string()};
  ScopedEnv log{"KEL_TEST_SPEECH_LOG", fake.scratch().string() + "/tts.log"};
  // Unset for each test, so a setting in the developer's own environment cannot switch the
  // fallback off.
  ScopedEnv fallback{"KEL_SPEECH_KOKORO_FALLBACK", std::nullopt};
};

using SpeechCandidates = LocalSpeechFixture;

// The 6bit model is the one with a fallback: when its run fails, the bf16 repository is tried
// within the same candidate. The name is the label reported as model_used.
const formats::ModelSchema kKokoro6 =
    mlx_model("mlx/kokoro-82m:6bit", "Kokoro-82M-6bit", "mlx-community/Kokoro-82M-6bit");
const formats::ModelSchema kKokoroBf16 =
    mlx_model("mlx/kokoro-82m:bf16", "Kokoro-82M-bf16", "mlx-community/Kokoro-82M-bf16");
const formats::ModelSchema kQwen = mlx_model("mlx/qwen3-tts", "Qwen3-TTS-12Hz-1.7B-Base-5bit",
                                             "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit");

// Candidates are tried in the given order. The remote one fails for want of a key, the local one
// succeeds, and the result shows no sign of the first failure. The fake runtime writes "RIFF"
// followed by the text, so the file also proves which words were spoken.
TEST_F(SpeechCandidates, MissingKeyThenLocalSuccessHidesTheRemoteFailure) {
  ScopedEnv no_key(kKeyVar, std::nullopt);
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "audio");
  auto request = say("local words");
  request.voice = "af_heart";
  request.output_path = out.file("out.wav");
  auto result = synthesize({elevenlabs_model("http://127.0.0.1:1", "m"), kKokoro6}, request);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(read_file(*request.output_path), "RIFFlocal words");
  EXPECT_EQ(result->model_used, "Kokoro-82M-6bit");
  EXPECT_EQ(result->voice_used, "af_heart");
  EXPECT_EQ(result->media_type, "audio/wav");
}

// With two failing candidates the error belongs to the second, whatever its kind: the missing key
// hides the crashed script, and in the next call the unsupported source hides the missing key. An
// empty list runs no loop at all and has its own message.
TEST_F(SpeechCandidates, AllFailingGivesTheLastErrorAndNoCandidatesItsOwnText) {
  ScopedEnv no_key(kKeyVar, std::nullopt);
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "fail");
  ScopedEnv off("KEL_SPEECH_KOKORO_FALLBACK", "off");
  formats::ModelSchema ollama;
  ollama.id = "ollama/tts:1";
  ollama.source = formats::OllamaSource{"tts", "http://127.0.0.1:1"};
  EXPECT_EQ(synthesize({kKokoroBf16, elevenlabs_model("http://127.0.0.1:1", "m")}, say("x"))
                .error()
                .message,
            std::string("missing environment variable ") + kKeyVar);
  EXPECT_EQ(
      synthesize({elevenlabs_model("http://127.0.0.1:1", "m"), ollama}, say("x")).error().message,
      "text-to-speech not implemented for model source: ollama/tts:1");
  EXPECT_EQ(synthesize({}, say("x")).error().display(),
            "inference failed: no text-to-speech models available");
}

TEST_F(SpeechCandidates, KokoroFallbackSwitch) {
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "fail");
  const std::string script = fake.runtime().tts_script.string();
  // The text of one crashed run as display() shows it, prefix included. The cases below are built
  // from this piece.
  const std::string first =
      "inference failed: " + script + " exited with exit code: 1: model crashed\n";
  {
    // The switch is trimmed and compared without regard to case, so "  OfF \t" counts as off and
    // the 6bit failure stands alone. The inner scope gives the variable back before the next call.
    ScopedEnv off("KEL_SPEECH_KOKORO_FALLBACK", "  OfF \t");
    EXPECT_EQ(synthesize({kKokoro6}, say("x")).error().display(), first);
  }
  // Both runs use the same script and so fail with the same text. Each is quoted in its display
  // form, which is why the prefix appears twice inside a bare message.
  EXPECT_EQ(synthesize({kKokoro6}, say("x")).error().message,
            first + "; fallback Kokoro-82M-bf16 also failed: " + first);
  // The bf16 model has nothing to fall back to, so its failure comes back without the second half.
  EXPECT_EQ(synthesize({kKokoroBf16}, say("x")).error().display(), first);
}

TEST_F(SpeechCandidates, KokoroFallbackSuccessReportsTheBf16Label) {
  // The entry point fails for the 6bit repository and writes audio for the bf16 one.
  testing::write_script(fake.runtime().tts_script,
                        "case \"$2\" in *6bit) exit 1 ;; esac\nKEL_TEST_SPEECH_MODE=audio\n" +
                            std::string(testing::kRecordingTtsEntry));
  // No mode variable is needed here: the script exits for a second argument ending in "6bit", and
  // otherwise sets the mode itself before the recording part runs.
  auto result = synthesize({kKokoro6}, say("x"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->model_used, "Kokoro-82M-bf16");
}

// A strict refusal counts as an ordinary candidate failure, so the loop moves on to a model that
// supports the control. With no such model in the list, the refusal itself is returned.
TEST_F(SpeechCandidates, StrictControlsRefuseKokoroThenQwenServes) {
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "audio");
  auto request = say("x");
  request.reference_text = "ref words";
  request.strict_capabilities = true;
  auto result = synthesize({kKokoro6, kQwen}, request);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->model_used, "Qwen3-TTS-12Hz-1.7B-Base-5bit");
  // The log has one argument on each line, so the flag followed by its value shows that the
  // control reached the script.
  EXPECT_NE(read_file(fake.scratch() / "tts.log").find("--ref_text\nref words\n"),
            std::string::npos);
  EXPECT_EQ(synthesize({kKokoro6}, request).error().message,
            "model Kokoro-82M-6bit does not support Qwen3-TTS advanced controls "
            "[\"reference_text\"]; route to a Qwen3-TTS model or set strict_capabilities = false "
            "to degrade");

  request.strict_capabilities = false;
  core::ScopedTraceCapture capture;
  ASSERT_TRUE(synthesize({kKokoro6}, request).ok());
  // The Qwen run above logged these words to the same file, so this also relies on each run
  // starting the log afresh.
  EXPECT_EQ(read_file(fake.scratch() / "tts.log").find("ref words"), std::string::npos);
  auto events = capture.events();
  std::erase_if(events, [](const auto& e) { return e.target != "kel_inference"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend \xE2\x80\x94 ignored (set "
            "strict_capabilities=true to error instead)");
}

// Sixteen syntheses overlap without an output path. If two shared a directory, they would write
// the same default file name, and one would read the other's audio.
TEST_F(SpeechCandidates, ConcurrentLocalCallsGetTheirOwnDirectoriesAndAudio) {
  ScopedEnv mode("KEL_TEST_SPEECH_MODE", "audio");
  // The overlapping runs would otherwise write to one log file at the same time.
  ScopedEnv quiet("KEL_TEST_SPEECH_LOG", "/dev/null");
  std::vector<async::JoinHandle<SpeechResult<formats::SynthesizeResult>>> handles;
  for (int i = 0; i < 16; ++i)
    handles.push_back(async::spawn(synthesize_with_candidates(
        *engine, {kKokoroBf16}, say(("text " + std::to_string(i)).c_str()))));
  std::set<fs::path> dirs;
  for (int i = 0; i < 16; ++i) {
    // The first value() belongs to block_on and the second to the join; what remains is the
    // SpeechResult that is tested below.
    auto result = async::block_on(handles[i].join()).value().value();
    ASSERT_TRUE(result.ok()) << result.error().display();
    // The handles are joined in the order they were started, so index i must give back text i,
    // whichever run finished first.
    EXPECT_EQ(read_file(result->audio_path), "RIFFtext " + std::to_string(i));
    dirs.insert(fs::path(result->audio_path).parent_path());
  }
  EXPECT_EQ(dirs.size(), 16u);
}

using ElevenLabsStt = SpeechFixture;

// The language goes out as the caller wrote it, "English", while the result reports the service's
// own answer, "en". The prompt is not sent at all.
TEST_F(ElevenLabsStt, PartsInOrderAddressAndResult) {
  FakeElevenLabs fake;
  fake.answer_with(response(200, R"({"text":"hello there","language_code":"en","words":[]})",
                            "Content-Type: application/json\r\n"));
  write_file(out.path() / "clip.wav", "WAVDATA");
  auto request = hear(out.file("clip.wav"));
  request.language = "English";
  request.prompt = "not sent";
  request.timestamps = true;
  auto result = transcribe({elevenlabs_model(fake.endpoint("/"), "scribe_v1")}, request);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "hello there");
  EXPECT_EQ(result->model_used, "scribe_v1");
  EXPECT_EQ(result->language, "en");
  const auto sent = fake.only_request();
  EXPECT_EQ(sent.target, "/v1/speech-to-text");
  EXPECT_NE(sent.head.find(std::string("\r\nxi-api-key: ") + kKey + "\r\n"), std::string::npos);
  const auto model_part = sent.body.find("name=\"model_id\"\r\n\r\nscribe_v1\r\n");
  const auto file_part = sent.body.find("name=\"file\"; filename=\"clip.wav\"\r\n\r\nWAVDATA\r\n");
  const auto language_part = sent.body.find("name=\"language_code\"\r\n\r\nEnglish\r\n");
  // A part that is not found has position npos, the largest value. A missing model or file part
  // therefore fails one of these two comparisons, but a missing language part would pass, hence
  // the separate check after them.
  EXPECT_LT(model_part, file_part);
  EXPECT_LT(file_part, language_part);
  EXPECT_NE(language_part, std::string::npos);
  EXPECT_EQ(sent.body.find("not sent"), std::string::npos);
}

// The upload name is the last component of the path if that is non-empty, valid UTF-8. A path
// ending in a slash has no last component, and a lone \xFF byte is not valid, so both take the
// fixed name.
TEST_F(ElevenLabsStt, UploadNameFallsBackToAudioWav) {
  EXPECT_EQ(upload_file_name("/data/take 1.mp3"), "take 1.mp3");
  EXPECT_EQ(upload_file_name("/data/"), "audio.wav");
  EXPECT_EQ(upload_file_name("/data/\xFF.wav"), "audio.wav");
  FakeElevenLabs fake;
  fake.answer_with(response(200, R"({"text":""})"));
  // The odd name affects only what is announced in the form; the file is still opened by its real
  // bytes. The file system has to accept such a name.
  write_file(out.path() / "\xFF.wav", "W");
  auto result = transcribe({elevenlabs_model(fake.endpoint(), "s")}, hear(out.file("\xFF.wav")));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "");
  EXPECT_FALSE(result->language.has_value());
  const auto body = fake.only_request().body;
  EXPECT_NE(body.find("filename=\"audio.wav\""), std::string::npos);
  // No language was requested, so the part is left out instead of being sent empty.
  EXPECT_EQ(body.find("language_code"), std::string::npos);
}

// The text is required and the language is not: a null or numeric language is read as absent,
// while a null text or a body that is not an object is a failure. Error bodies are decoded with
// the charset their header names, so the single byte E9 becomes C3 A9, and a status without a
// known reason phrase still gets a readable message.
TEST_F(ElevenLabsStt, ResponseShapesAndStatusTexts) {
  write_file(out.path() / "a.wav", "W");
  struct Case {
    std::string reply;
    std::string expected;  // the text, or the failure's message
  };
  const Case cases[] = {
      {response(200, R"({"text":"hi","language_code":null})"), "text: hi, language: none"},
      {response(200, R"({"text":"hi","language_code":7})"), "text: hi, language: none"},
      {response(200, "caf\xE9", "Content-Type: text/plain; charset=ISO-8859-1\r\n"),
       "parse ElevenLabs STT response: expected value at line 1 column 1"},
      {response(200, ""),
       "parse ElevenLabs STT response: EOF while parsing a value at line 1 column 0"},
      {response(200, R"({"text":null})"), "ElevenLabs STT response missing text"},
      {response(200, R"(["text"])"), "ElevenLabs STT response missing text"},
      {response(401, R"({"detail":"invalid key"})"),
       R"(ElevenLabs STT returned 401 Unauthorized: {"detail":"invalid key"})"},
      {response(599, "caf\xE9", "Content-Type: text/plain; charset=latin1\r\n"),
       "ElevenLabs STT returned 599 <unknown status code>: caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    FakeElevenLabs fake;
    fake.answer_with(c.reply);
    auto result = transcribe({elevenlabs_model(fake.endpoint(), "s")}, hear(out.file("a.wav")));
    // Folds success and failure into one string, so a single column can hold the expected outcome
    // of either kind.
    const std::string seen =
        result ? "text: " + result->text + ", language: " + result->language.value_or("none")
               : result.error().message;
    EXPECT_EQ(seen, c.expected) << c.reply;
  }
}

using SttCandidates = LocalSpeechFixture;

// The order of the checks shows in the errors. The audio path does not exist, yet the remote
// candidate complains about the key, so the key is looked up before the file is opened.
TEST_F(SttCandidates, MissingKeyOpensNoFileThenLocalServesAndTheLastErrorWins) {
  ScopedEnv no_key(kKeyVar, std::nullopt);
  // This script never looks at the audio, so the local candidate succeeds even though the path
  // names no file.
  testing::write_script(fake.runtime().stt_script, "printf '{\"text\": \"local\"}'\n");
  const auto remote = elevenlabs_model("http://127.0.0.1:1", "scribe_v1");
  const auto local = mlx_model("mlx/parakeet", "Parakeet-TDT-0.6B-v3-MLX", "mlx-community/p");
  auto served = transcribe({remote, local}, hear("/no/such/file.wav"));
  ASSERT_TRUE(served.ok()) << served.error().display();
  EXPECT_EQ(served->text, "local");
  testing::write_script(fake.runtime().stt_script, "exit 1\n");
  EXPECT_EQ(transcribe({local, remote}, hear("/no/such/file.wav")).error().display(),
            std::string("inference failed: missing environment variable ") + kKeyVar);
  formats::ModelSchema other = elevenlabs_model("http://127.0.0.1:1", "x");
  // Providers are compared with their exact case, so this spelling matches no backend. The error
  // names the model by its id, which is unchanged.
  std::get<formats::ProprietarySource>(other.source).provider = "ElevenLabs";
  EXPECT_EQ(transcribe({other}, hear("a.wav")).error().message,
            "speech-to-text not implemented for model source: elevenlabs/x");
  EXPECT_EQ(transcribe({}, hear("a.wav")).error().message, "no speech-to-text models available");
  {
    // With the key back in place the remote candidate gets as far as the file, and the failure is
    // now an io error with its own prefix instead of "inference failed".
    ScopedEnv key(kKeyVar, kKey);
    auto unreadable = transcribe({remote}, hear("/no/such/file.wav"));
    EXPECT_EQ(unreadable.error().display(), "io error: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace kel::inference::speech
