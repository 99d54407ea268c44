// The execution engine's inference tools served by an inference engine: an action's "infer",
// "embed", "classify", "transcribe" or "synthesize" call runs through `execute_inference_tool`,
// and a failure reaches the action as the error's display text (for instance "inference failed:
// bad params: ..."). The executor's dispatch adds the memory context and maps "infer.grounded" to
// "infer" before the call. A runtime gets these tools only when its maker attaches the ones
// `executor_port_inference_tools` makes (`EngineAttachments::inference`); none is attached by
// itself.
#pragma once

#include <memory>

#include "engine/engine_attachments.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

std::shared_ptr<engine::InferenceTools> executor_port_inference_tools(EngineHandle engine);

}  // namespace kel::inference
