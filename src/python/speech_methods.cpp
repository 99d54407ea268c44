// Speech methods of KelRuntime: the managed speech runtime's preparation.
//
// Each builds the runtime's engine on first use while the interpreter lock is held, then runs
// the speech operation with the lock released; a failure is a RuntimeError with the error's
// display text.
#include <filesystem>
#include <utility>

#include "inference/engine/inference_engine.h"
#include "inference/speech/managed_speech_runtime.h"
#include "python/blocking_entry.h"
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

}  // namespace

PyObject* prepare_speech_runtime_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  return path_result(value_or_runtime_error(run_blocking(prepare_body(std::move(engine)))));
}

}  // namespace kel::python
