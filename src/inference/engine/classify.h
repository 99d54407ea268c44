// Classification of one text against candidate labels on the local generation model.
//
// The model is the request's, else `preferred_classify_model`, else the small-task tier choice
// (`route_small_task_model`, with the debug event "auto-routed classify request" and field model
// under "kel_inference"). It is loaded into the generation slot only when the slot is empty: a
// loaded model answers whatever the name. The labels are numbered into a fixed instruction that
// the model answers greedily in at most 32 tokens, with thinking switched off (the template's
// empty thinking block), so a reasoning block cannot use up the answer and leave every label at 0.
// The answer is scored by `score_labels` and ordered and normalised by `rank_label_scores`.
//
// Failures of the load or the generation are returned unchanged, with no scores; a slot emptied by
// a concurrent failure between the load and the generation gives "backend not initialized". An
// empty label list still runs the model and yields an empty list.
#pragma once

#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

inline constexpr std::size_t kClassifyMaxTokens = 32;

using ClassifyOutcome = Result<std::vector<formats::LabelScore>, InferenceError>;

async::Task<ClassifyOutcome> classify(EngineHandle engine, formats::ClassifyRequest request);

// The generation request classification runs: the numbered-label prompt, the request's model,
// greedy, at most 32 tokens, thinking off.
formats::GenerateRequest classification_request(const formats::ClassifyRequest& request);

}  // namespace kel::inference
