/*
 * Runs one speech-to-text job in the managed runtime and finds the transcript in the JSON it
 * leaves. The call obtains the runtime, makes a work directory and passes a path in it as the
 * output base; afterwards it looks for a transcript file and, failing that, parses the standard
 * output. Both go through the same parser, which accepts an object with a text, an object with a
 * list of transcripts, or a bare list of segments. No usable text from either source is an error.
 */
#include "inference/speech/local_transcription.h"

#include <system_error>

#include "core/json/reader.h"
#include "core/unicode.h"
#include "inference/speech/managed_speech_runtime.h"

namespace kel::inference::speech {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> string_member(const json::Value& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True for a member of any type, unlike `string_member`, which also requires a string.
bool has_member(const json::Value& value, const char* name) {
  return value.is_object() && value.contains(name);
}

std::optional<std::string> joined_unless_empty(const std::vector<std::string>& texts,
                                               std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += texts[i];
  }
  // The joined result is tested, so a list that is empty or holds one empty text gives no
  // transcript.
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace

std::vector<std::string> collect_transcript_texts(const json::Value& elements) {
  std::vector<std::string> texts;
  for (const auto& element : elements)
    if (auto text = string_member(element, "text")) texts.push_back(std::move(*text));
  return texts;
}

std::vector<std::string> collect_segment_texts(const json::Value& elements) {
  std::vector<std::string> texts;
  for (const auto& element : elements) {
    // The key is chosen by presence, not type: {"text": null, "Content": "hi"} yields nothing,
    // while {"Content": "hi"} yields "hi".
    const char* member = has_member(element, "text") ? "text" : "Content";
    if (auto text = string_member(element, member)) texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::string> parse_transcript_json(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return std::nullopt;
  const json::Value& value = *parsed;
  // A string here wins even when empty, so {"text": ""} is an empty transcript, not a missing one.
  if (auto whole = string_member(value, "text")) return whole;
  if (value.is_object()) {
    auto transcripts = value.find("transcripts");
    if (transcripts != value.end() && transcripts->is_array())
      return joined_unless_empty(collect_transcript_texts(*transcripts), "\n");
    return std::nullopt;
  }
  if (value.is_array()) return joined_unless_empty(collect_segment_texts(value), " ");
  return std::nullopt;
}

SpeechResult<std::optional<std::string>> read_transcript_file(const fs::path& base) {
  fs::path with_json = base;
  with_json.replace_extension("json");
  // For the base "transcript", "transcript.json" is tried first, then "transcript"; a file without
  // usable text leads on to the next.
  for (const fs::path& candidate : {with_json, base}) {
    std::error_code error;
    (void)fs::status(candidate, error);
    // A missing file sets the error and is passed over; one that exists but cannot be read fails
    // the whole call.
    if (error) continue;
    auto contents = read_whole_file(candidate);
    if (!contents) return Err(std::move(contents.error()));
    // Lossy decoding alters invalid bytes, so a difference means the file was not valid UTF-8.
    if (core::decode_utf8_lossy(*contents) != *contents)
      return Err(
          InferenceError::of(InferenceError::Kind::Io, "stream did not contain valid UTF-8"));
    if (auto text = parse_transcript_json(*contents)) return text;
  }
  return std::optional<std::string>();
}

std::vector<std::string> transcription_arguments(std::string_view model_repo,
                                                 const fs::path& transcript_base,
                                                 const formats::TranscribeRequest& request) {
  std::vector<std::string> args = {
      "--model",       std::string(model_repo),  "--audio",  request.audio_path,
      "--output-path", transcript_base.string(), "--format", "json"};
  if (request.language) {
    args.emplace_back("--language");
    args.push_back(normalize_language_code(*request.language));
  }
  if (request.prompt) {
    args.emplace_back("--context");
    args.push_back(*request.prompt);
  }
  if (request.timestamps) args.emplace_back("--verbose");
  return args;
}

// `call_runtime` is held by reference across the suspensions and must outlive the task. The
// model's source must be an `MlxSource`, or std::get throws.
async::Task<SpeechResult<formats::TranscribeResult>> mlx_audio_transcribe(
    SpeechCallRuntime& call_runtime, formats::ModelSchema model,
    formats::TranscribeRequest request) {
  auto runtime = co_await call_runtime.get();
  if (!runtime) co_return Err(std::move(runtime.error()));
  const std::string repo = std::get<formats::MlxSource>(model.source).hf_repo;
  auto work_dir = temp_work_path("stt");
  if (!work_dir) co_return Err(std::move(work_dir.error()));
  const fs::path base = *work_dir / "transcript";
  auto ran = co_await run_speech_subcommand(*runtime, std::string("stt.generate"),
                                            transcription_arguments(repo, base, request));
  if (!ran) co_return Err(std::move(ran.error()));
  auto from_file = read_transcript_file(base);
  if (!from_file) co_return Err(std::move(from_file.error()));
  std::optional<std::string> text = std::move(*from_file);
  // Standard output is consulted only when no file gave a text; a file error has already ended the
  // call.
  if (!text) text = parse_transcript_json(ran->stdout_text);
  if (!text)
    co_return Err(
        InferenceError::inference("mlx-audio transcription returned no text: " + ran->stderr_text));
  co_return formats::TranscribeResult{std::move(*text), model.name, request.language, {}};
}

}  // namespace kel::inference::speech
