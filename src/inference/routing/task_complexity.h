// Task complexity: the class of a prompt and the model capabilities a request must find.
//
// Classification is purely textual and never fails: word counts, fixed phrase lists searched
// in the lower-cased prompt, code markers searched in the prompt as given, and, for closed
// fenced blocks, whether one of them parses with declarations in Rust, Python, TSX,
// JavaScript or Go. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/inference_result.h"
#include "formats/inference_stats.h"
#include "formats/model_schema.h"

namespace kel::inference {

using formats::ModelCapability;
using formats::TaskComplexity;

// Words (maximal runs without Unicode White_Space) times 1.3, truncated; saturating.
std::uint64_t tokens_estimate(std::string_view prompt);

TaskComplexity classify_task_complexity(std::string_view prompt);

// Simple and medium generate, code codes, complex reasons.
formats::InferenceTaskKind task_kind_for_complexity(TaskComplexity complexity);

// "Simple", "Medium", "Code", "Complex": the name used in reason texts.
std::string_view complexity_display_name(TaskComplexity complexity);

// The one base capability: code for code, reasoning for complex, generate otherwise.
std::vector<ModelCapability> required_capabilities(TaskComplexity complexity);

// Numbered items, multi-step phrases or bullet verbs asking for several tool calls.
bool detect_multi_tool_request(std::string_view prompt);

// The base list, then vision for image input, then tool_use with tools, then
// multi_tool_call when the tool request is multi-step.
std::vector<ModelCapability> request_capabilities(TaskComplexity complexity,
                                                  std::string_view prompt, bool has_image_input,
                                                  bool has_tools);

}  // namespace kel::inference
