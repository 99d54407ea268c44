/*
 * Turns text into an audio file through local synthesis or the ElevenLabs service. The request is
 * checked and its format put in lower case once, before the candidate loop, and each candidate is
 * then dispatched by its source. Both backends deal with unsupported controls before they do any
 * costly work, and both settle the destination only after audio has been produced. Local synthesis
 * copies a finished file there, while the ElevenLabs branch writes the reply's bytes.
 */
#include "inference/speech/text_to_speech.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "core/ascii.h"
#include "core/fd_write.h"
#include "core/http/http_client.h"
#include "core/http_status.h"
#include "core/json/writer.h"
#include "core/path_component.h"
#include "core/quoted_input.h"
#include "core/text_match.h"
#include "core/trace.h"
#include "core/unicode.h"
#include "core/user_environment.h"
#include "inference/engine/capability_choice.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/local_synthesis.h"
#include "inference/speech/managed_speech_runtime.h"

namespace kel::inference::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kel_inference";
// The ElevenLabs voice used when a request names none.
constexpr const char* kDefaultVoice = "JBFqnCBsd6RMkjVDRZzb";
// Compared with a model's repository by exact equality, so a repository spelled in another case
// gets no fallback.
constexpr const char* kKokoroRepo = "mlx-community/Kokoro-82M-6bit";
constexpr const char* kKokoroFallbackRepo = "mlx-community/Kokoro-82M-bf16";
constexpr const char* kKokoroFallbackLabel = "Kokoro-82M-bf16";

InferenceError failure(std::string text) {
  return InferenceError::inference(std::move(text));
}

void warn_controls_ignored(std::string_view message, const formats::ModelSchema& model,
                           const std::vector<std::string>& controls) {
  const std::string fields = debug_name_list(controls);
  core::trace_event(core::TraceLevel::warn, kTarget, message,
                    {{"model", model.name}, {"fields", fields}});
}

// Writes `bytes` to `path`, creating or truncating it.
SpeechResult<void> overwrite_file(const fs::path& path, const std::string& bytes) {
  // The mode applies only when the file is created, and the process umask can narrow it. O_CLOEXEC
  // keeps the descriptor from programs started while the write is under way.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(InferenceError::io(errno));
  if (const int error = core::write_fully(fd, bytes); error != 0) {
    ::close(fd);
    // Reports the error saved from the write, since the close just before may have changed errno.
    return Err(InferenceError::io(error));
  }
  // Some file systems report a delayed write error only at close, so a failing close counts as a
  // failed write.
  if (::close(fd) != 0) return Err(InferenceError::io(errno));
  return {};
}

async::Task<SpeechResult<void>> write_on_blocking_pool(fs::path path, std::string bytes) {
  // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto write = [path = std::move(path), bytes = std::move(bytes)] {
    return overwrite_file(path, bytes);
  };
  // Errors returned by the write pass through as they are; an exception from the job is turned
  // into an Io error, so callers see one kind of failure path.
  try {
    co_return co_await async::spawn_blocking(std::move(write));
  } catch (...) {
    co_return Err(InferenceError::of(InferenceError::Kind::Io, "background task failed"));
  }
}

// The request with its format in its lower-case form, or why it cannot be run.
SpeechResult<formats::SynthesizeRequest> checked_request(formats::SynthesizeRequest request) {
  auto format = known_audio_format(request.format);
  if (!format) return Err(failure(std::move(format).error()));
  // Later steps use the format as a file extension and to choose the service's output format.
  // Storing the known spelling here means "MP3" yields "speech.mp3".
  request.format = std::move(*format);
  // Each pointer leads to an optional: *path tests whether it is set and **path is the string. An
  // embedded NUL would end the name early in the system's file calls, so such a path is refused.
  for (const auto* path : {&request.output_path, &request.reference_audio_path}) {
    if (!*path) continue;
    if (auto refused = core::nul_in_path_error(**path)) return Err(failure(std::move(*refused)));
  }
  return request;
}

bool is_qwen3_tts_model(const formats::MlxSource& source) {
  // Looks for the name anywhere in the repository, in any ASCII case, so an owner prefix or a size
  // suffix does not matter.
  return core::contains(core::ascii_lowered(source.hf_repo), "qwen3-tts");
}

// Runs the model's own repository first and returns that result if it succeeded, if the repository
// has no fallback or if the fallback is switched off. The setting is read only after a failed run
// of that one repository.
async::Task<SpeechResult<SynthesizedAudio>> run_with_kokoro_fallback(
    SpeechRuntime runtime, formats::ModelSchema model, std::string repo,
    formats::SynthesizeRequest request) {
  // The request is passed without a move because a second attempt may still need it.
  auto first = co_await mlx_audio_synthesize(runtime, repo, model.name, request);
  if (first || repo != kKokoroRepo || !kokoro_fallback_enabled()) co_return first;
  auto second = co_await mlx_audio_synthesize(runtime, kKokoroFallbackRepo, kKokoroFallbackLabel,
                                              std::move(request));
  if (second) co_return second;
  // Keeps both causes, in the form "<first>; fallback Kokoro-82M-bf16 also failed: <second>", so
  // the original failure is not hidden by the retry.
  co_return Err(failure(first.error().display() + "; fallback " + kKokoroFallbackLabel +
                        " also failed: " + second.error().display()));
}

async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_locally(
    SpeechCallRuntime& call_runtime, formats::ModelSchema model,
    formats::SynthesizeRequest request) {
  // std::get throws if the source holds another alternative, so this coroutine must be reached
  // only for models that the dispatch found to be local.
  const formats::MlxSource source = std::get<formats::MlxSource>(model.source);
  const auto controls = qwen3_tts_controls_in_request(request);
  // Settled before the runtime is requested, so a strict refusal does not wait for it. A Qwen3-TTS
  // model skips this block and its controls go on with the request.
  if (!is_qwen3_tts_model(source) && !controls.empty()) {
    if (request.strict_capabilities)
      co_return Err(failure("model " + model.name +
                            " does not support Qwen3-TTS advanced controls " +
                            debug_name_list(controls) +
                            "; route to a Qwen3-TTS model or set strict_capabilities = false "
                            "to degrade"));
    warn_controls_ignored(
        "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend \xE2\x80\x94 ignored (set "
        "strict_capabilities=true to error instead)",
        model, controls);
  }
  auto runtime = co_await call_runtime.get();
  if (!runtime) co_return Err(std::move(runtime.error()));
  auto audio = co_await run_with_kokoro_fallback(*runtime, model, source.hf_repo, request);
  if (!audio) co_return Err(std::move(audio.error()));
  // The synthesized file is copied to the requested place or to a new default one, and the result
  // names that copy rather than the runtime's own file.
  auto destination = copy_speech_output(audio->path, request.output_path, request.format);
  if (!destination) co_return Err(std::move(destination.error()));
  // The label comes from the audio and not from model.name, because the fallback runs under its
  // own label. The voice is reported as requested and so may be unset.
  co_return formats::SynthesizeResult{destination->string(), normalize_audio_format(request.format),
                                      std::move(audio->model_label), request.voice};
}

http::HttpRequest elevenlabs_tts_request(const InferenceEngine& engine,
                                         const ElevenLabsAccess& access,
                                         const formats::ModelSchema& model,
                                         const formats::SynthesizeRequest& request,
                                         const std::string& voice) {
  json::Value body = json::Value::object();
  body["text"] = request.text;
  body["model_id"] = model.name;
  if (request.language) body["language_code"] = *request.language;
  http::HttpRequest http;
  http.method = "POST";
  // The voice may be any text from the caller and sits inside the URL path, so characters with a
  // meaning in a URL must be encoded. With format "mp3" the query reads
  // output_format=mp3_44100_128.
  http.url = elevenlabs_address(access.endpoint,
                                "/v1/text-to-speech/" + http::percent_encode(voice) +
                                    "?output_format=" + elevenlabs_output_format(request.format));
  http.headers = {{"xi-api-key", access.api_key}, {"Content-Type", "application/json"}};
  http.body = json::to_compact(body);
  http.secrets = {access.api_key};
  http.limits.connect = engine.remote->limits().connect;
  http.limits.total = engine.remote->limits().total;
  return http;
}

async::Task<SpeechResult<formats::SynthesizeResult>> elevenlabs_synthesize(
    InferenceEngine& engine, formats::ModelSchema model, formats::SynthesizeRequest request) {
  // No model on this backend takes these controls, so unlike the local branch there is no test of
  // the model's name.
  const auto controls = qwen3_tts_controls_in_request(request);
  if (!controls.empty()) {
    if (request.strict_capabilities)
      co_return Err(failure("ElevenLabs backend does not support Qwen3-TTS advanced controls " +
                            debug_name_list(controls) +
                            "; route to a Qwen3-TTS model or set strict_capabilities = false"));
    warn_controls_ignored("Qwen3-TTS advanced controls ignored by ElevenLabs backend", model,
                          controls);
  }
  auto access = require_env_var(model);
  if (!access) co_return Err(std::move(access.error()));
  // Resolved once, so the voice in the URL and the voice in the result are the same even when the
  // default is used.
  const std::string voice = request.voice.value_or(kDefaultVoice);
  auto response =
      co_await http::http_send(elevenlabs_tts_request(engine, *access, model, request, voice));
  if (!response) co_return Err(failure("ElevenLabs TTS request failed: " + response.error()));
  // The body is decoded as text only for an error message; on success it is audio and must stay as
  // raw bytes.
  if (response->status < 200 || response->status > 299)
    co_return Err(
        failure("ElevenLabs TTS returned " + core::status_line_text(response->status) + ": " +
                http::quote_peer_text(core::decode_utf8_lossy(response->body), {access->api_key})));
  // Settled only after a good status, so a failed request leaves no new directory or file behind.
  auto destination = resolve_speech_output_path(request.output_path, request.format);
  if (!destination) co_return Err(std::move(destination.error()));
  if (auto parent = ensure_parent_dir(*destination); !parent)
    co_return Err(std::move(parent.error()));
  // The path is copied because the result below still names it; the audio is moved to avoid
  // holding it twice.
  auto written = co_await write_on_blocking_pool(*destination, std::move(response->body));
  if (!written) co_return Err(std::move(written.error()));
  co_return formats::SynthesizeResult{destination->string(), normalize_audio_format(request.format),
                                      model.name, voice};
}

}  // namespace

// Tests whether a field is set, not what it holds. Both backends use an empty list to mean that
// there is nothing to refuse or warn about.
std::vector<std::string> qwen3_tts_controls_in_request(const formats::SynthesizeRequest& request) {
  std::vector<std::string> names;
  if (request.reference_audio_path) names.emplace_back("reference_audio_path");
  if (request.reference_text) names.emplace_back("reference_text");
  if (request.voice_instruction) names.emplace_back("voice_instruction");
  return names;
}

std::string debug_name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    // Names are quoted without escaping, which is enough for the fixed field names passed in this
    // code. An empty list gives "[]".
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

Result<std::string> known_audio_format(std::string_view format) {
  static constexpr std::string_view kFormats[] = {"wav", "mp3", "pcm", "m4a", "flac"};
  // Returns the table's spelling instead of the input, so "FLAC" comes back as "flac" and no
  // caller text reaches a file name through the format.
  for (std::string_view known : kFormats)
    if (core::equal_ignoring_ascii_case(format, known)) return std::string(known);
  return Err("unknown audio format '" + core::quoted_input(format) +
             "': expected one of wav, mp3, pcm, m4a, flac");
}

std::string normalize_audio_format(std::string_view format) {
  // Lowers the text itself, so the answer does not depend on an earlier check. A format that
  // matches none of the tests gets the WAV type.
  const std::string lowered = core::ascii_lowered(format);
  if (lowered == "mp3") return "audio/mpeg";
  if (lowered == "pcm") return "audio/L16";
  if (lowered == "m4a") return "audio/mp4";
  if (lowered == "flac") return "audio/flac";
  return "audio/wav";
}

std::string elevenlabs_output_format(std::string_view format) {
  const std::string lowered = core::ascii_lowered(format);
  if (lowered == "mp3") return "mp3_44100_128";
  if (lowered == "pcm") return "pcm_16000";
  return "wav_44100";
}

bool kokoro_fallback_enabled() {
  auto value = core::env_value("KEL_SPEECH_KOKORO_FALLBACK");
  // The fallback is on by default. Only the three words below switch it off, after trimming and
  // lowering: " Off " disables it, while "no" leaves it on.
  if (!value) return true;
  const std::string word = core::ascii_lowered(core::trim_white_space(*value));
  return word != "0" && word != "false" && word != "off";
}

SpeechResult<fs::path> resolve_speech_output_path(const std::optional<std::string>& output_path,
                                                  std::string_view extension) {
  // An explicit path is used as given: its extension is neither checked against the format nor
  // replaced. The default name takes the extension as it comes, so callers must pass a known
  // format, as in "speech.wav".
  if (output_path) return fs::path(*output_path);
  auto dir = temp_work_path("audio-out");
  if (!dir) return Err(std::move(dir.error()));
  return *dir / ("speech." + std::string(extension));
}

SpeechResult<fs::path> copy_speech_output(const fs::path& source,
                                          const std::optional<std::string>& output_path,
                                          std::string_view extension) {
  auto destination = resolve_speech_output_path(output_path, extension);
  if (!destination) return destination;
  // Must come before the copy, since copy_file does not create missing directories.
  if (auto parent = ensure_parent_dir(*destination); !parent) return Err(std::move(parent.error()));
  std::error_code error;
  // The error_code overload reports failure as a value instead of throwing, and without
  // overwrite_existing a file already at the destination would be an error.
  fs::copy_file(source, *destination, fs::copy_options::overwrite_existing, error);
  if (error) return Err(InferenceError::io(error));
  return destination;
}

async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_with_model(
    InferenceEngine& engine, SpeechCallRuntime& runtime, formats::ModelSchema model,
    formats::SynthesizeRequest request) {
  // The local branch uses the shared runtime and the ElevenLabs branch the engine. An unsupported
  // source falls out of the switch to the error, which names the model's id.
  switch (speech_backend_for(model)) {
    case SpeechBackend::local:
      co_return co_await synthesize_locally(runtime, std::move(model), std::move(request));
    case SpeechBackend::elevenlabs:
      co_return co_await elevenlabs_synthesize(engine, std::move(model), std::move(request));
    case SpeechBackend::unsupported:
      break;
  }
  co_return Err(failure("text-to-speech not implemented for model source: " + model.id));
}

async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_with_candidates(
    InferenceEngine& engine, std::vector<formats::ModelSchema> candidates,
    formats::SynthesizeRequest request) {
  // Checked once for all candidates, because a bad format or path would fail on each of them
  // alike.
  auto checked = checked_request(std::move(request));
  if (!checked) co_return Err(std::move(checked).error());
  // Lives in this frame for the whole loop, so candidates share one runtime object; awaiting the
  // loop keeps it alive long enough.
  SpeechCallRuntime runtime(engine);
  co_return co_await first_successful_candidate(engine, runtime, std::move(candidates),
                                                std::move(*checked), &synthesize_with_model,
                                                "no text-to-speech models available");
}

async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_speech(
    InferenceEngine& engine, formats::SynthesizeRequest request) {
  // Selection runs before the request check, so when both would fail the caller sees the selection
  // error.
  auto candidates =
      select_model_for_capability(engine, formats::ModelCapability::text_to_speech, request.model);
  if (!candidates) co_return Err(std::move(candidates.error()));
  co_return co_await synthesize_with_candidates(engine, std::move(*candidates), std::move(request));
}

}  // namespace kel::inference::speech
