// Reranking of candidate documents against a query with a reranker chat model of the
// Qwen3-Reranker kind: one greedy generation of at most 3 tokens per document through the
// generate road, with the reranker's id as the explicit model, each answer read as yes (1.0),
// no (0.0) or neither (0.5, with a warning).
//
// The reranker is looked up by name (ignoring ASCII case) first, then by exact id, and must
// declare the rerank capability; no reranker is chosen automatically. Documents are scored one
// after another; the first failed generation ends the call with its error and no ranking. The
// ranking is highest score first, equal scores by position, cut to `top_n` when given, and
// names the reranker in `model_used`. An empty document list is an empty ranking without
// `model_used`, before any other check. A local reranker is answered by whatever model sits in
// the generation slot, as every local generation is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_result.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

inline constexpr std::string_view kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> model;  // the reranker's name or id
  std::optional<std::uint64_t> top_n;
  std::optional<std::string> instruction;  // absent: the default; empty is used as it is
};

using RerankOutcome = Result<formats::RerankResult, InferenceError>;

async::Task<RerankOutcome> rerank(EngineHandle engine, RerankRequest request);

}  // namespace kel::inference
