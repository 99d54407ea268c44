// Speech-to-text: `transcribe_audio` tries the engine's speech-to-text candidates in order, local
// transcription for "mlx" models and the ElevenLabs service for proprietary models of the
// provider "elevenlabs", and yields the first transcript. Only the last candidate's failure is
// reported.
//
// The ElevenLabs upload is a multipart form with the parts "model_id", "file" (the audio read
// whole on the blocking pool, named after the path's last component, else "audio.wav") and
// "language_code" (only when the request names a language), in that order; the reply body is
// decoded by the charset its content type names. An audio path holding NUL fails before any
// candidate is tried. The API key never appears in an error or event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/http/http_client.h"
#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "formats/model_schema.h"
#include "inference/speech/speech_support.h"

namespace kel::inference::speech {

// The upload's file name for `audio_path`.
std::string upload_file_name(const std::string& audio_path);

// The body as text: ISO-8859-1 (also "latin1", "us-ascii") when the content type names it, else
// UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string response_text(const http::HttpResponse& response);

async::Task<SpeechResult<formats::TranscribeResult>> elevenlabs_transcribe(
    InferenceEngine& engine, formats::ModelSchema model, formats::TranscribeRequest request);

// One candidate on its backend.
async::Task<SpeechResult<formats::TranscribeResult>> transcribe_with_model(
    InferenceEngine& engine, SpeechCallRuntime& runtime, formats::ModelSchema model,
    formats::TranscribeRequest request);

// The candidate loop over `candidates`, as chosen for the request.
async::Task<SpeechResult<formats::TranscribeResult>> transcribe_with_candidates(
    InferenceEngine& engine, std::vector<formats::ModelSchema> candidates,
    formats::TranscribeRequest request);

// The engine's speech-to-text operation: the candidates of `select_model_for_capability` (its
// failure returned at once), then the candidate loop.
async::Task<SpeechResult<formats::TranscribeResult>> transcribe_audio(
    InferenceEngine& engine, formats::TranscribeRequest request);

}  // namespace kel::inference::speech
