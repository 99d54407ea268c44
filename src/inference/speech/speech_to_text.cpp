/*
 * Turns an audio file into text by way of the backend that each candidate model calls for. A
 * request passes from candidate selection through the path check to the candidate loop, which
 * calls the backend dispatch for one model at a time. The ElevenLabs branch finds the API key,
 * reads the file, sends the upload and then parses the decoded reply. Failures travel as values in
 * the result, so each step tests the previous one before it goes on.
 */
#include "inference/speech/speech_to_text.h"

#include <filesystem>

#include "core/ascii.h"
#include "core/http_status.h"
#include "core/json/reader.h"
#include "core/path_component.h"
#include "core/unicode.h"
#include "inference/engine/capability_choice.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/local_transcription.h"
#include "inference/speech/managed_speech_runtime.h"

namespace kel::inference::speech {

namespace {

InferenceError failure(std::string text) {
  return InferenceError::inference(std::move(text));
}

// The charset parameter of a content type, lowered; empty when none.
std::string charset_of(std::string_view content_type) {
  // Lowering the whole header finds "Charset=" in any case and also gives a value that
  // response_text can compare with its lower-case names.
  const std::string lowered = core::ascii_lowered(content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  // Skips the 8 characters of "charset=". For `text/plain; charset="ISO-8859-1"; a=b` this leaves
  // `"iso-8859-1"; a=b`; the cut at ';' and the removal of quotes then give `iso-8859-1`. Without
  // a ';' the find yields npos and the whole rest is kept.
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  std::erase(value, '"');
  return std::string(core::trim_white_space(value));
}

async::Task<SpeechResult<std::string>> read_audio_on_blocking_pool(std::string path) {
  // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto read = [path = std::move(path)] { return read_whole_file(path); };
  // A failure that the read returns passes through unchanged; an exception becomes an Io error
  // here, so the caller has only the result to test.
  try {
    co_return co_await async::spawn_blocking(std::move(read));
  } catch (...) {
    co_return Err(InferenceError::of(InferenceError::Kind::Io, "background task failed"));
  }
}

http::HttpRequest elevenlabs_stt_request(const InferenceEngine& engine,
                                         const ElevenLabsAccess& access,
                                         const formats::ModelSchema& model,
                                         const formats::TranscribeRequest& request,
                                         std::string audio) {
  std::vector<http::MultipartPart> parts;
  parts.push_back({"model_id", model.name, std::nullopt, std::nullopt});
  // The audio was taken by value so that it can be moved into the form, which avoids a second copy
  // of a large file.
  parts.push_back({"file", std::move(audio), upload_file_name(request.audio_path), std::nullopt});
  if (request.language)
    parts.push_back({"language_code", *request.language, std::nullopt, std::nullopt});
  http::HttpRequest http;
  http.method = "POST";
  http.url = elevenlabs_address(access.endpoint, "/v1/speech-to-text");
  http.headers = {{"xi-api-key", access.api_key}};
  http.body = std::move(parts);
  http.secrets = {access.api_key};
  // engine.remote is dereferenced, so it must be set before this backend is used. Only these two
  // limits come from the engine; the others keep the request's defaults.
  http.limits.connect = engine.remote->limits().connect;
  http.limits.total = engine.remote->limits().total;
  return http;
}

SpeechResult<formats::TranscribeResult> read_elevenlabs_transcript(
    const formats::ModelSchema& model, const std::string& body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return Err(failure("parse ElevenLabs STT response: " + parsed.error().display()));
  const json::Value& value = *parsed;
  // The object test comes first because the member lookups need an object. Only "text" is
  // required: a language code that is absent or not a string leaves the result's language unset.
  if (!value.is_object() || !value.contains("text") || !value["text"].is_string())
    return Err(failure("ElevenLabs STT response missing text"));
  formats::TranscribeResult result;
  result.text = value["text"].get<std::string>();
  result.model_used = model.name;
  if (auto language = value.find("language_code"); language != value.end() && language->is_string())
    result.language = language->get<std::string>();
  return result;
}

}  // namespace

std::string upload_file_name(const std::string& audio_path) {
  const std::string name = std::filesystem::path(audio_path).filename().string();
  // A path such as "/clips/" has no last component, and a name that changes under lossy decoding
  // is not valid UTF-8. Both take the fixed name; "/clips/one.mp3" gives "one.mp3".
  if (name.empty() || core::decode_utf8_lossy(name) != name) return "audio.wav";
  return name;
}

std::string response_text(const http::HttpResponse& response) {
  const std::string charset = charset_of(response.header("content-type").value_or(""));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    std::string text;
    // In ISO-8859-1 a byte's value is its code point, so 0xE9 becomes U+00E9, written as C3 A9.
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative.
    for (unsigned char byte : response.body) core::append_utf8(text, byte);
    return text;
  }
  return core::decode_utf8_lossy(response.body);
}

async::Task<SpeechResult<formats::TranscribeResult>> elevenlabs_transcribe(
    InferenceEngine& engine, formats::ModelSchema model, formats::TranscribeRequest request) {
  // The key is looked up before the audio is read, so a missing key costs no file access.
  auto access = require_env_var(model);
  if (!access) co_return Err(std::move(access.error()));
  auto audio = co_await read_audio_on_blocking_pool(request.audio_path);
  if (!audio) co_return Err(std::move(audio.error()));
  auto response = co_await http::http_send(
      elevenlabs_stt_request(engine, *access, model, request, std::move(*audio)));
  if (!response) co_return Err(failure("ElevenLabs STT request failed: " + response.error()));
  // Decoded before the status test because both outcomes need text: an error quotes it and a
  // success parses it.
  const std::string body = response_text(*response);
  if (response->status < 200 || response->status > 299)
    co_return Err(failure("ElevenLabs STT returned " + core::status_line_text(response->status) +
                          ": " + http::quote_peer_text(body, {access->api_key})));
  co_return read_elevenlabs_transcript(model, body);
}

async::Task<SpeechResult<formats::TranscribeResult>> transcribe_with_model(
    InferenceEngine& engine, SpeechCallRuntime& runtime, formats::ModelSchema model,
    formats::TranscribeRequest request) {
  // The local branch needs only the shared runtime and the ElevenLabs branch only the engine. An
  // unsupported source leaves the switch and reaches the error below.
  switch (speech_backend_for(model)) {
    case SpeechBackend::local:
      co_return co_await mlx_audio_transcribe(runtime, std::move(model), std::move(request));
    case SpeechBackend::elevenlabs:
      co_return co_await elevenlabs_transcribe(engine, std::move(model), std::move(request));
    case SpeechBackend::unsupported:
      break;
  }
  co_return Err(failure("speech-to-text not implemented for model source: " + model.id));
}

async::Task<SpeechResult<formats::TranscribeResult>> transcribe_with_candidates(
    InferenceEngine& engine, std::vector<formats::ModelSchema> candidates,
    formats::TranscribeRequest request) {
  if (auto refused = core::nul_in_path_error(request.audio_path))
    co_return Err(failure(std::move(*refused)));
  // One runtime object serves the whole loop. Awaiting the loop here, rather than handing its task
  // back, keeps the object alive in this frame until the last candidate is done.
  SpeechCallRuntime runtime(engine);
  co_return co_await first_successful_candidate(engine, runtime, std::move(candidates),
                                                std::move(request), &transcribe_with_model,
                                                "no speech-to-text models available");
}

async::Task<SpeechResult<formats::TranscribeResult>> transcribe_audio(
    InferenceEngine& engine, formats::TranscribeRequest request) {
  auto candidates =
      select_model_for_capability(engine, formats::ModelCapability::speech_to_text, request.model);
  if (!candidates) co_return Err(std::move(candidates.error()));
  co_return co_await transcribe_with_candidates(engine, std::move(*candidates), std::move(request));
}

}  // namespace kel::inference::speech
