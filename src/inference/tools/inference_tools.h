// The inference tools of proposal actions: one call reads the action's parameters into the
// tool's request record, runs the engine operation and shapes its result as a JSON value.
//
//  "infer"          generate          {"latency_ms", "model_used", "text", "tool_calls"?, "usage"?}
//  "embed"          embed             {"embeddings": [[...], ...]}
//  "classify"       classify          {"classifications": [{"label", "score"}, ...]}
//  "transcribe"     transcribe_audio  the TranscribeResult as a value, keys sorted
//  "synthesize"     synthesize_speech the SynthesizeResult as a value, keys sorted
//  "generate_image" generate_image    always an error
//  "generate_video" generate_video    always an error
//
// "tool_calls" appears only when there are calls, "usage" only when the backend reported it,
// with its two counts "prompt_tokens" and "completion_tokens". A name outside the table (compared
// byte for byte) is "unknown inference tool: {}" before the parameters are read; parameters that
// do not read as the record are "bad params: {}" with the reader's message, before anything
// runs. Errors of the operations pass through unchanged. The caller's parameters are not changed.
//
// `generate_image` and `generate_video` have no backend: they resolve the candidates of their
// capability (`resolve_model_for_capability`, which may fail on its own) and fail with "image
// generation not implemented for model source: {}" ("video ...") carrying the last candidate's id.
#pragma once

#include <string>

#include "core/async/task.h"
#include "core/json/value.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

using ToolOutcome = Result<json::Value, InferenceError>;

async::Task<ToolOutcome> execute_inference_tool(EngineHandle engine, std::string tool,
                                                const json::Value& parameters);

InferenceError generate_image(const InferenceEngine& engine,
                              const formats::GenerateImageRequest& request);
InferenceError generate_video(const InferenceEngine& engine,
                              const formats::GenerateVideoRequest& request);

}  // namespace kel::inference
