/*
 * Loads a model directory into a LocalModel and offers free functions that a generation loop calls
 * on it. Loading checks the device, parses the GGUF file, picks the dense or expert network from
 * its metadata and then reads the tokenizer, stopping at the first failure. Later calls go to the
 * tokenizer or, through std::visit, to the network held, and wrap error texts as InferenceError.
 */
#include "inference/backend/local_model.h"

#include <filesystem>

#include "inference/backend/gguf_file.h"

namespace kel::inference {
namespace {

// Exactly "qwen3moe" (a string value) selects the mixture-of-experts
// model; everything else, a missing key included, the dense one.
bool is_moe_architecture(const GgufFile& file) {
  const GgufValue* v = file.find("general.architecture");
  // The type test has to come before std::get, which throws when the variant holds another
  // alternative.
  return v && v->type == GgufType::String && std::get<std::string>(v->value) == "qwen3moe";
}

}  // namespace

Result<std::unique_ptr<LocalModel>, InferenceError> load_local_model(
    const std::string& model_dir, const ComputeDevice& device, const LocalModelOptions& options) {
  if (auto err = check_loadable_device(device)) return Err(*err);
  const auto dir = std::filesystem::path(model_dir);
  auto file = GgufFile::open((dir / "model.gguf").string());
  if (!file) return Err(InferenceError::inference("open model: " + file.error()));
  if (auto st = (*file)->read_content(); !st)
    return Err(InferenceError::inference("read gguf: " + st.error()));

  auto model = std::make_unique<LocalModel>();
  if (is_moe_architecture(**file)) {
    auto moe = Qwen3MoeWeights::load(**file, options.n_threads);
    if (!moe) return Err(InferenceError::inference("load moe weights: " + moe.error()));
    model->weights = std::move(*moe);
  } else {
    auto dense = DenseQwen3::load(**file, options.n_threads);
    if (!dense) return Err(InferenceError::inference("load weights: " + dense.error()));
    model->weights = std::move(*dense);
  }

  auto tokenizer = Tokenizer::from_file((dir / "tokenizer.json").string());
  if (!tokenizer) return Err(InferenceError::tokenization("load tokenizer: " + tokenizer.error()));
  model->tokenizer = std::move(*tokenizer);
  // Records the CPU whatever device was asked for, since the weights run on the CPU backend.
  model->device = ComputeDevice::cpu();
  return model;  // the file closes here
}

Result<std::vector<uint32_t>, InferenceError> local_model_encode(const LocalModel& model,
                                                                 std::string_view text) {
  auto ids = model.tokenizer->encode(text, true);
  if (!ids) return Err(InferenceError::tokenization(ids.error()));
  return std::move(*ids);
}

Result<Tokenizer::Tail, InferenceError> local_model_encode_tail(const LocalModel& model,
                                                                std::string_view text,
                                                                size_t limit) {
  // Passes the same flag as local_model_encode, so that the tail matches the end of the full
  // encoding.
  auto tail = model.tokenizer->encode_tail(text, true, limit);
  if (!tail) return Err(InferenceError::tokenization(tail.error()));
  return std::move(*tail);
}

namespace {

// The lambda spells out its return type to hand back a reference into the model; a deduced type
// would copy the config and leave this function returning a dangling reference.
const Qwen3Config& config_of(LocalModel& model) {
  return std::visit([](auto& weights) -> const Qwen3Config& { return weights->stack().config(); },
                    model.weights);
}

}  // namespace

uint64_t local_model_positions(LocalModel& model) {
  return config_of(model).context_length;
}

uint64_t local_model_window(LocalModel& model) {
  // The smaller of kLocalContextLength and the file's context length, so it never exceeds
  // local_model_positions.
  return local_window(config_of(model));
}

Result<std::string, InferenceError> local_model_decode(const LocalModel& model,
                                                       std::span<const uint32_t> ids) {
  auto text = model.tokenizer->decode(ids, true);
  if (!text) return Err(InferenceError::tokenization(text.error()));
  return std::move(*text);
}

std::optional<uint32_t> local_model_token_id(const LocalModel& model, std::string_view token) {
  return model.tokenizer->token_to_id(token);
}

std::optional<uint32_t> eos_token_id(const LocalModel& model) {
  if (auto id = model.tokenizer->token_to_id("<|endoftext|>")) return id;
  return model.tokenizer->token_to_id("</s>");
}

// Attention reads the cache rows before `position` as earlier runs left them, so 10 ids run at 0
// are followed by a run at 10. Empty ids or a run past the context length fail: with a length of
// 4096, position 4095 takes one id, not two.
Result<Logits, InferenceError> local_model_forward(LocalModel& model, std::span<const uint32_t> ids,
                                                   uint64_t position) {
  const bool moe = std::holds_alternative<std::unique_ptr<Qwen3MoeWeights>>(model.weights);
  auto logits =
      std::visit([&](auto& weights) { return weights->forward(ids, position); }, model.weights);
  if (!logits)
    return Err(InferenceError::inference((moe ? "forward moe: " : "forward: ") + logits.error()));
  return std::move(*logits);
}

// In the expert model this only zeroes the count of cached positions and keeps the buffers; a new
// run from position 0 overwrites the old rows, and the mask hides those beyond it.
void local_model_clear_kv_cache(LocalModel& model) {
  std::visit([](auto& weights) { weights->clear_kv_cache(); }, model.weights);
}

}  // namespace kel::inference
