// Speech methods of KelRuntime: the managed speech runtime's preparation, transcription and
// synthesis.
//
// Each builds the runtime's engine on first use while the interpreter lock is held, then runs
// the speech operation with the lock released; a failure is a RuntimeError with the error's
// display text. `transcribe` and `synthesize` return their result as compact JSON; `synthesize`
// narrows `speed` to a 32-bit float, takes a missing format as "wav" (an unknown one is a
// ValueError before the engine is built) and never asks for strict capabilities, so Qwen3-TTS
// controls given to another model are ignored with a warning. A path argument holding NUL is a
// ValueError of the argument binding.
#include <filesystem>
#include <utility>

#include "core/json/reader.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/managed_speech_runtime.h"
#include "inference/speech/speech_to_text.h"
#include "inference/speech/text_to_speech.h"
#include "python/blocking_entry.h"
#include "python/errors.h"
#include "python/inference_calls.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// The engine is held for the whole operation: its speech-runtime slot lives in it.
async::Task<Result<std::filesystem::path, inference::InferenceError>> prepare_body(
    inference::EngineHandle engine) {
  co_return co_await inference::speech::prepare_managed_speech_runtime(*engine);
}

async::Task<Result<formats::TranscribeResult, inference::InferenceError>> transcribe_body(
    inference::EngineHandle engine, formats::TranscribeRequest request) {
  co_return co_await inference::speech::transcribe_audio(*engine, std::move(request));
}

async::Task<Result<formats::SynthesizeResult, inference::InferenceError>> synthesize_body(
    inference::EngineHandle engine, formats::SynthesizeRequest request) {
  co_return co_await inference::speech::synthesize_speech(*engine, std::move(request));
}

}  // namespace

PyObject* prepare_speech_runtime_method(KelRuntimeState& runtime) {
  inference::EngineHandle engine = engine_of(runtime);
  return path_result(value_or_runtime_error(run_blocking(prepare_body(std::move(engine)))));
}

PyObject* transcribe_method(KelRuntimeState& runtime, std::string audio_path,
                            std::optional<std::string> model, std::optional<std::string> language,
                            std::optional<std::string> prompt, std::optional<bool> timestamps) {
  inference::EngineHandle engine = engine_of(runtime);
  formats::TranscribeRequest request;
  request.audio_path = std::move(audio_path);
  request.model = std::move(model);
  request.language = std::move(language);
  request.prompt = std::move(prompt);
  request.timestamps = timestamps.value_or(false);
  auto result =
      value_or_runtime_error(run_blocking(transcribe_body(std::move(engine), std::move(request))));
  return text_result(json::write_compact(result));
}

PyObject* synthesize_method(KelRuntimeState& runtime, std::string text,
                            std::optional<std::string> model, std::optional<std::string> voice,
                            std::optional<std::string> language, std::optional<double> speed,
                            std::optional<std::string> output_path,
                            std::optional<std::string> format,
                            std::optional<std::string> reference_audio_path,
                            std::optional<std::string> reference_text,
                            std::optional<std::string> voice_instruction) {
  auto known_format = inference::speech::known_audio_format(format.value_or("wav"));
  if (!known_format) raise_error(PyExc_ValueError, known_format.error());
  inference::EngineHandle engine = engine_of(runtime);
  formats::SynthesizeRequest request;
  request.text = std::move(text);
  request.model = std::move(model);
  request.voice = std::move(voice);
  request.language = std::move(language);
  if (speed) request.speed = static_cast<float>(*speed);
  request.output_path = std::move(output_path);
  request.format = std::move(*known_format);
  request.reference_audio_path = std::move(reference_audio_path);
  request.reference_text = std::move(reference_text);
  request.voice_instruction = std::move(voice_instruction);
  auto result =
      value_or_runtime_error(run_blocking(synthesize_body(std::move(engine), std::move(request))));
  return text_result(json::write_compact(result));
}

}  // namespace kel::python
