// Text-to-speech: `synthesize_speech` tries the engine's text-to-speech candidates in order on the
// backend each one's source calls for, ElevenLabs over HTTP for proprietary models of the
// provider "elevenlabs" and local synthesis in the managed speech runtime for "mlx" models, and
// names the audio file written. Only the last candidate's failure is reported.
//
// Qwen3-TTS controls (reference audio, reference text, voice instruction) reach Qwen3-TTS models
// only; elsewhere they are refused when the request is strict, otherwise ignored with a warning
// event of the target "kel_inference" (fields `model` and `fields`). A failing
// "mlx-community/Kokoro-82M-6bit" run is retried once with the bf16 repository unless
// KEL_SPEECH_KOKORO_FALLBACK is "0", "false" or "off". The file lands at the request's
// `output_path` (its directories created, an existing file replaced) or in a new private
// directory as "speech.<format>". The format must be one of the five known ones, and neither
// path may hold NUL; such a request fails before any candidate is tried. The API key never
// appears in an error or event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "formats/model_schema.h"
#include "inference/speech/speech_support.h"

namespace kel::inference::speech {

// The names of the Qwen3-TTS fields the request sets, in field order.
std::vector<std::string> qwen3_tts_controls_in_request(const formats::SynthesizeRequest& request);
// ["a", "b"]: the debug form of a list of names.
std::string debug_name_list(const std::vector<std::string>& names);

// The format a request names, matched without regard to ASCII case against the five known ones
// ("wav", "mp3", "pcm", "m4a", "flac") and given back lower-case: the default output file is
// "speech." followed by one of these and nothing else. Any other text (a path among them) fails
// with "unknown audio format '<format>': expected one of wav, mp3, pcm, m4a, flac".
Result<std::string> known_audio_format(std::string_view format);

// "audio/mpeg", "audio/L16", "audio/mp4", "audio/flac", else "audio/wav".
std::string normalize_audio_format(std::string_view format);
// "mp3_44100_128", "pcm_16000", else "wav_44100".
std::string elevenlabs_output_format(std::string_view format);

bool kokoro_fallback_enabled();

SpeechResult<std::filesystem::path> resolve_speech_output_path(
    const std::optional<std::string>& output_path, std::string_view extension);
SpeechResult<std::filesystem::path> copy_speech_output(
    const std::filesystem::path& source, const std::optional<std::string>& output_path,
    std::string_view extension);

// One candidate on its backend.
async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_with_model(
    InferenceEngine& engine, SpeechCallRuntime& runtime, formats::ModelSchema model,
    formats::SynthesizeRequest request);

// The candidate loop over `candidates`, as chosen for the request.
async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_with_candidates(
    InferenceEngine& engine, std::vector<formats::ModelSchema> candidates,
    formats::SynthesizeRequest request);

// The engine's text-to-speech operation: the candidates of `select_model_for_capability` (its
// failure returned at once), then the candidate loop.
async::Task<SpeechResult<formats::SynthesizeResult>> synthesize_speech(
    InferenceEngine& engine, formats::SynthesizeRequest request);

}  // namespace kel::inference::speech
