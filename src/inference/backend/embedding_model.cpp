/*
 * Loads an embedding model from a directory with model.gguf and tokenizer.json, and turns text
 * into a unit vector. Embedding runs through EmbeddingPass: start empties the caches and
 * tokenises, step feeds one run of ids at the position reached so far, and vector normalises what
 * the last step left. The caches belong to the model and not to the pass, so two passes over one
 * model must not be interleaved.
 */
#include "inference/backend/embedding_model.h"

#include <filesystem>

#include "ir/vector_ops.h"

namespace kel::inference {

Result<std::unique_ptr<EmbeddingModelWeights>> EmbeddingModelWeights::load(const GgufFile& file,
                                                                           int n_threads) {
  Qwen3LoadOptions options;
  options.prefix = "qwen3";
  options.token_embd_f32 = true;
  options.output_head = false;
  options.n_threads = n_threads;
  auto stack = Qwen3Stack::load(file, options);
  if (!stack) return Err(stack.error());
  Dtype dtype = Dtype::F16;
  // The type is tested first because std::get<uint64_t> throws on a value held as another
  // alternative. A missing key leaves F16.
  if (const GgufValue* v = file.find("general.dtype");
      v && v->type == GgufType::U32 && std::get<uint64_t>(v->value) == 0) {
    dtype = Dtype::F32;
  }
  return std::unique_ptr<EmbeddingModelWeights>(
      new EmbeddingModelWeights(std::move(*stack), dtype));
}

Result<std::vector<float>> EmbeddingModelWeights::forward(std::span<const uint32_t> ids,
                                                          size_t batch, uint64_t position) {
  if (batch != 1) {
    return Err("EmbeddingModelWeights only supports batch_size=1, got " + std::to_string(batch));
  }
  return stack_->forward(ids, position, Qwen3Stack::Head::Hidden);
}

Result<std::unique_ptr<EmbeddingModel>, InferenceError> load_embedding_model(
    const std::string& model_dir, const ComputeDevice& device) {
  // Checked before any file is opened, so a Metal or CUDA request fails without touching the disk.
  if (auto err = check_loadable_device(device)) return Err(*err);
  const auto dir = std::filesystem::path(model_dir);
  auto file = GgufFile::open((dir / "model.gguf").string());
  if (!file) return Err(InferenceError::inference("open embedding model: " + file.error()));
  // open takes just the descriptor and the size; the metadata and tensor directory that the
  // weights are looked up in exist after this call.
  if (auto st = (*file)->read_content(); !st)
    return Err(InferenceError::inference("read gguf: " + st.error()));
  auto weights = EmbeddingModelWeights::load(**file);
  if (!weights) return Err(InferenceError::inference("load embedding weights: " + weights.error()));
  auto tokenizer = Tokenizer::from_file((dir / "tokenizer.json").string());
  if (!tokenizer) return Err(InferenceError::tokenization("load tokenizer: " + tokenizer.error()));
  auto model = std::make_unique<EmbeddingModel>();
  model->weights = std::move(*weights);
  model->tokenizer = std::move(*tokenizer);
  model->device = ComputeDevice::cpu();
  return model;
}

Result<std::vector<uint32_t>, InferenceError> embedding_model_encode(const EmbeddingModel& model,
                                                                     std::string_view text) {
  auto ids = model.tokenizer->encode(text, true);
  if (!ids) return Err(InferenceError::tokenization(ids.error()));
  return std::move(*ids);
}

Result<void, InferenceError> EmbeddingPass::start(std::string_view text) {
  // The pass feeds from position 0 again, so cache entries left by an earlier text would mix into
  // this one.
  model_.weights->clear_kv_cache();
  // A text longer than the window keeps its end, as a generation prompt does.
  auto tail =
      model_.tokenizer->encode_tail(text, true, local_window(model_.weights->stack().config()));
  if (!tail) return Err(InferenceError::tokenization(tail.error()));
  ids_ = std::move(tail->ids);
  fed_ = 0;
  hidden_.clear();
  return {};
}

Result<void, InferenceError> EmbeddingPass::step() {
  const std::span<const uint32_t> run = prompt_run(ids_, fed_);
  // fed_ is both the index of the run's first id and its position in the cache, so it moves on
  // after a successful forward. Each result replaces the previous one, which leaves the last id's
  // hidden state at the end.
  auto out = model_.weights->forward(run, 1, fed_);
  if (!out) return Err(InferenceError::inference("forward: " + out.error()));
  fed_ += run.size();
  hidden_ = std::move(*out);
  return {};
}

std::vector<float> EmbeddingPass::vector() const {
  // With no ids, done() is true at once and no step fills hidden_, so the zero vector takes its
  // width from the model's configuration.
  if (ids_.empty()) return std::vector<float>(model_.weights->stack().config().hidden, 0.0f);
  return ir::l2_normalize(hidden_);
}

Result<std::vector<float>, InferenceError> embedding_model_embed(EmbeddingModel& model,
                                                                 std::string_view text) {
  EmbeddingPass pass(model);
  if (auto started = pass.start(text); !started) return Err(started.error());
  while (!pass.done()) {
    if (auto fed = pass.step(); !fed) return Err(fed.error());
  }
  return pass.vector();
}

std::string embedding_query_text(std::string_view text, std::string_view instruction) {
  return "Instruct: " + std::string(instruction) + "\nQuery: " + std::string(text);
}

Result<std::vector<float>, InferenceError> embedding_model_embed_query(
    EmbeddingModel& model, std::string_view text, std::string_view instruction) {
  return embedding_model_embed(model, embedding_query_text(text, instruction));
}

}  // namespace kel::inference
