// Local synthesis: one text-to-speech run of the managed speech runtime for one model.
//
// The runtime's "tts.generate" entry point is given the model repository, the text and a fresh
// private work directory, and the first audio file found below that directory is the result.
// Kokoro models (repository id containing "kokoro", any case) always get a one-letter language
// code and run with `MLX_DEVICE` (from KEL_SPEECH_KOKORO_DEVICE, else KEL_SPEECH_MLX_DEVICE,
// else "cpu"; an empty value counts) and `PYTORCH_ENABLE_MPS_FALLBACK=1`; only Qwen3-TTS models
// (id containing "qwen3-tts") receive the reference audio, reference text and voice instruction.
// The work directory and what the program wrote stay in place, on success and failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "formats/inference_request.h"
#include "inference/speech/speech_support.h"

namespace kel::inference::speech {

struct SynthesizedAudio {
  std::filesystem::path path;
  std::string model_label;
};

// "j", "z", "e", "f", "b", or "a" for anything else and for no language.
std::string kokoro_lang_code(const std::optional<std::string>& language);

// The shortest plain decimal that reads back as the same 32-bit value: 1 gives "1", 0.85f
// gives "0.85"; never an exponent.
std::string speed_text(float speed);

// The entry point's arguments for `request` with the model `model_repo`, writing into
// `work_dir`.
std::vector<std::string> synthesis_arguments(std::string_view model_repo,
                                             const std::filesystem::path& work_dir,
                                             const formats::SynthesizeRequest& request);

// The device variables of a Kokoro run.
EnvironmentPairs kokoro_device_environment();

// Fails with the run's error, the audio search's error, or "mlx-audio synthesis produced no
// audio file: {}" with the program's standard error (and a device hint for Kokoro models).
async::Task<SpeechResult<SynthesizedAudio>> mlx_audio_synthesize(
    SpeechRuntime runtime, std::string model_repo, std::string model_label,
    formats::SynthesizeRequest request);

}  // namespace kel::inference::speech
