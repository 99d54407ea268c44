/*
 * Turns a chat model into a document ranker. The reranker is resolved once, then each document
 * becomes its own generation request, whose answer is turned into a score. Only when every
 * document has a score is the list sorted and cut, so a caller never sees a partial ranking.
 */
#include "inference/engine/inference_engine.h"

#include <algorithm>

#include "inference/engine/generate_road.h"
#include "inference/local_steps/generate.h"
#include "inference/local_steps/rerank_scoring.h"

namespace kel::inference {

namespace {

constexpr std::size_t kRerankMaxTokens = 3;

using SchemaLookup = Result<formats::ModelSchema, InferenceError>;

SchemaLookup find_reranker(const UnifiedRegistry& registry,
                           const std::optional<std::string>& model) {
  if (!model) {
    return Err(InferenceError::inference(
        "no reranker model available \u2014 pull a Qwen3-Reranker model first"));
  }
  // The name is tried first, so a text that is one model's name and another's id picks the named
  // one.
  const formats::ModelSchema* schema = find_model_by_name(registry, *model);
  if (schema == nullptr) schema = get_model_by_id(registry, *model);
  if (schema == nullptr)
    return Err(InferenceError::inference("rerank: unknown reranker model " + *model));
  if (!model_has_capability(*schema, formats::ModelCapability::rerank)) {
    return Err(InferenceError::inference("model " + schema->name +
                                         " does not declare the Rerank capability"));
  }
  // The schema is returned by value, so the caller holds no pointer into the registry while it
  // awaits generations.
  return *schema;
}

formats::GenerateRequest judgement_request(std::string prompt, const std::string& reranker_id) {
  formats::GenerateRequest request;
  request.prompt = std::move(prompt);
  request.model = reranker_id;
  request.params.temperature = 0.0;
  request.params.max_tokens = kRerankMaxTokens;
  request.params.thinking = formats::ThinkingMode::off;
  return request;
}

void order_ranking(std::vector<formats::RankedDocument>& ranked,
                   std::optional<std::uint64_t> top_n) {
  // Entries arrive in document order and a stable sort keeps it for ties: scores 0.5, 1.0, 0.5 for
  // documents 0, 1, 2 rank as 1, 0, 2, and a `top_n` of 2 leaves 1, 0.
  std::ranges::stable_sort(ranked,
                           [](const formats::RankedDocument& a, const formats::RankedDocument& b) {
                             return a.score > b.score;
                           });
  // A `top_n` beyond the list leaves it whole, and 0 empties it. Comparing before the cast means
  // the narrowed value is always below the list's size.
  if (top_n && *top_n < ranked.size()) ranked.resize(static_cast<std::size_t>(*top_n));
}

}  // namespace

async::Task<RerankOutcome> rerank(EngineHandle engine, RerankRequest request) {
  if (request.documents.empty()) co_return formats::RerankResult{};
  SchemaLookup reranker = find_reranker(engine->registry, request.model);
  if (!reranker) co_return Err(reranker.error());
  const std::string instruction =
      request.instruction.value_or(std::string(kDefaultRerankInstruction));
  formats::RerankResult result;
  result.ranked.reserve(request.documents.size());
  for (std::size_t i = 0; i < request.documents.size(); ++i) {
    const std::string& document = request.documents[i];
    formats::GenerateRequest judgement =
        judgement_request(build_rerank_prompt(instruction, request.query, document), reranker->id);
    auto answer = co_await generate_text(engine, std::move(judgement));
    if (!answer) co_return Err(answer.error());
    // The index is stored with the score because sorting moves the entries away from their request
    // positions.
    result.ranked.push_back({i, score_rerank_answer(*answer, reranker->name), document});
  }
  order_ranking(result.ranked, request.top_n);
  result.model_used = reranker->name;
  co_return result;
}

}  // namespace kel::inference
