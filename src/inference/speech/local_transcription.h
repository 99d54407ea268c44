// Local transcription: one run of the managed speech runtime's "stt.generate" entry point for one
// model, and the reading of the transcript it leaves.
//
// The program is told to write "<work dir>/transcript" as JSON; the transcript is read from
// "transcript.json", then "transcript", then the program's standard output, whichever first
// yields text. The work directory is a fresh private one per call and stays in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/json/value.h"
#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "formats/model_schema.h"
#include "inference/speech/speech_support.h"

namespace kel::inference::speech {

// The "text" strings of the elements, in order (elements without one are skipped).
std::vector<std::string> collect_transcript_texts(const json::Value& elements);
// Each element's "text", or its "Content" when it has no "text", when that is a string.
std::vector<std::string> collect_segment_texts(const json::Value& elements);

// The transcript of one JSON text: a "text" string, else the "transcripts" texts joined with
// "\n", else for an array its segment texts joined with " "; none otherwise (never fails).
std::optional<std::string> parse_transcript_json(std::string_view text);

// The transcript in "<base>.json", else in "<base>"; a file that exists but cannot be read as
// UTF-8 text is an `Io` failure.
SpeechResult<std::optional<std::string>> read_transcript_file(const std::filesystem::path& base);

// The entry point's arguments for `request` with the model `model_repo`.
std::vector<std::string> transcription_arguments(std::string_view model_repo,
                                                 const std::filesystem::path& transcript_base,
                                                 const formats::TranscribeRequest& request);

// Fails with the errors of the runtime, the run or the transcript files, or with
// "mlx-audio transcription returned no text: {}" and the program's standard error.
async::Task<SpeechResult<formats::TranscribeResult>> mlx_audio_transcribe(
    SpeechCallRuntime& runtime, formats::ModelSchema model, formats::TranscribeRequest request);

}  // namespace kel::inference::speech
