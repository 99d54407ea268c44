// LocalModel and EmbeddingModel over model directories holding a
// tiny GGUF fixture and the tiny tokenizer: load errors, encode/decode, special ids, cache
// behaviour and the embedding operations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "inference/backend/embedding_model.h"
#include "inference/backend/local_model.h"
#include "reference_qwen3.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::inference {
namespace {

using fixtures::TinyQwen3Spec;

// A model directory together with the weights written into its file, so that a test can compute
// the expected output from the same numbers the model loads.
struct ModelDir {
  testing::TempDir dir;
  fixtures::ReferenceWeights ref;
  std::string path() const { return dir.path().string(); }
};

// Writes model.gguf from the spec and, unless told otherwise, a tokenizer.json beside it. Tests
// vary the spec to get files that load differently or not at all.
std::unique_ptr<ModelDir> model_dir(const TinyQwen3Spec& spec = {}, bool with_tokenizer = true) {
  auto d = std::make_unique<ModelDir>();
  auto ref = fixtures::write_tiny_qwen3(spec, d->dir.file("model.gguf"));
  EXPECT_TRUE(ref.ok());
  d->ref = std::move(*ref);
  if (with_tokenizer)
    std::ofstream(d->dir.file("tokenizer.json")) << fixtures::tiny_tokenizer_json();
  return d;
}

// Gives "loaded" on success, so one string comparison covers both outcomes and a failing test
// prints the actual error.
std::string load_error(const std::string& dir, const ComputeDevice& device = ComputeDevice::cpu()) {
  auto m = load_local_model(dir, device);
  return m.ok() ? "loaded" : m.error().display();
}

// The directory does not exist, so a loader that opened the file first would report that instead.
// The device error shows which check runs first.
TEST(LoadLocalModel, DeviceErrorsComeBeforeAnyFileAccess) {
  EXPECT_EQ(load_error("/nonexistent", ComputeDevice::metal()),
            "device error: metal feature not enabled");
  EXPECT_EQ(load_error("/nonexistent", ComputeDevice::cuda(1)),
            "device error: cuda feature not enabled");
  auto e = load_embedding_model("/nonexistent", ComputeDevice::metal());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "device error: metal feature not enabled");
}

// Each case gets one step further: no file to open, a file with the wrong magic, and a valid model
// without a tokenizer. The text before the inner cause names the step that failed.
TEST(LoadLocalModel, ErrorTextsOfEachStep) {
  EXPECT_EQ(load_error("/nonexistent"),
            "inference failed: open model: No such file or directory (os error 2)");
  testing::TempDir dir;
  std::ofstream(dir.file("model.gguf")) << "not a gguf file at all";
  EXPECT_EQ(load_error(dir.path()), "inference failed: read gguf: invalid magic: not a GGUF file");
  auto no_tokenizer = model_dir({}, false);
  EXPECT_EQ(load_error(no_tokenizer->path()),
            "tokenization error: load tokenizer: No such file or directory (os error 2)");
}

// The architecture key chooses between the dense and the mixture-of-experts loader. A key that is
// absent or not a string means dense, and only the exact text "qwen3moe" leads to the other one.
TEST(LoadLocalModel, ArchitectureChoosesTheLoader) {
  TinyQwen3Spec no_arch;
  no_arch.architecture.reset();
  // The temporary directory object lives until the end of the full expression, so it is still
  // there while load_error reads from its path.
  EXPECT_EQ(load_error(model_dir(no_arch)->path()), "loaded");
  TinyQwen3Spec numeric_arch;
  numeric_arch.architecture.reset();
  // The same key as a number instead of text. The string form is removed above so that the file
  // has just this one.
  numeric_arch.u32_overrides = {{"general.architecture", 7}};
  EXPECT_EQ(load_error(model_dir(numeric_arch)->path()), "loaded");
  EXPECT_EQ(load_error(model_dir(fixtures::tiny_qwen3moe())->path()), "loaded");
  // A dense file named "qwen3moe" goes to the mixture-of-experts loader, which wants its keys.
  TinyQwen3Spec dense_named_moe;
  dense_named_moe.architecture = "qwen3moe";
  EXPECT_EQ(load_error(model_dir(dense_named_moe)->path()),
            "inference failed: load moe weights: cannot find qwen3moe.attention.head_count in "
            "metadata");
  // Another letter case goes to the dense loader, which fails on a file without qwen3 keys.
  for (const char* arch : {"Qwen3MoE", "qwen3_moe"}) {
    // A file with metadata only is enough, because the load stops at the first key it needs. "load
    // weights" and the "qwen3." prefix in the error show that the dense loader was chosen.
    testing::TempDir dir;
    ASSERT_TRUE(
        fixtures::write_metadata_only_gguf(dir.file("model.gguf"), {{"general.architecture", arch}})
            .ok());
    EXPECT_EQ(load_error(dir.path()),
              "inference failed: load weights: cannot find qwen3.attention.head_count in metadata");
  }
}

TEST(LocalModel, EncodeDecodeAndSpecialIds) {
  auto d = model_dir();
  auto m = load_local_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok()) << m.error().display();
  LocalModel& model = **m;
  auto ids = local_model_encode(model, "<|im_start|>hello<|im_end|>");
  ASSERT_TRUE(ids.ok());
  // The markers become one id each and are not split as text, while "hello" becomes two ids.
  // Decoding leaves the markers out again.
  EXPECT_EQ(*ids, (std::vector<uint32_t>{fixtures::kTinyImStart, 258, 'o', fixtures::kTinyImEnd}));
  EXPECT_EQ(*local_model_decode(model, *ids), "hello");
  // The end token is the end-of-text marker, not the <|im_end|> that closes a chat turn.
  EXPECT_EQ(eos_token_id(model), fixtures::kTinyEndOfText);
  EXPECT_EQ(local_model_token_id(model, "<|im_end|>"), fixtures::kTinyImEnd);
  EXPECT_EQ(local_model_token_id(model, "<|nothing|>"), std::nullopt);
}

// Renames the end marker in the tokenizer file twice and loads a new model each time. The changes
// add up in one string, so the second replacement looks for the text the first one put in.
TEST(LocalModel, EndTokenFallsBackToSlashSAndThenToNone) {
  auto d = model_dir();
  std::string json = fixtures::tiny_tokenizer_json();
  auto replace = [&](const std::string& from, const std::string& to) {
    // Changes the first occurrence only. The text has to be there: replace throws out_of_range
    // when find gives npos.
    json.replace(json.find(from), from.size(), to);
  };
  replace("<|endoftext|>", "</s>");
  std::ofstream(d->dir.file("tokenizer.json"), std::ios::trunc) << json;
  auto m = load_local_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok());
  // Only the token's text was changed, so "</s>" is found under the same id as before.
  EXPECT_EQ(eos_token_id(**m), fixtures::kTinyEndOfText);
  replace("</s>", "<|other|>");
  std::ofstream(d->dir.file("tokenizer.json"), std::ios::trunc) << json;
  auto n = load_local_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(eos_token_id(**n), std::nullopt);
}

TEST(LocalModel, ForwardIncrementallyAfterClearAndPastTheContext) {
  TinyQwen3Spec spec;
  spec.context_length = 12;
  auto d = model_dir(spec);
  auto m = load_local_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok());
  LocalModel& model = **m;
  const std::vector<uint32_t> prompt = {5, 6, 7, 8, 9};
  // One row of vocabulary size comes back for five ids: the scores after the last position only.
  auto fresh = local_model_forward(model, prompt, 0);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->shape, (std::vector<size_t>{1, spec.vocab}));
  const uint32_t next = 10;
  // Feeds a single id at position 5 and relies on the cache for the five before it. The result has
  // to match the run below, which feeds all six ids at once.
  auto step = local_model_forward(model, std::span(&next, 1), prompt.size());
  ASSERT_TRUE(step.ok());
  // The next run starts at position 0 again, so what the cache holds of the earlier ids has to go
  // first.
  local_model_clear_kv_cache(model);
  std::vector<uint32_t> all = prompt;
  all.push_back(next);
  auto full = local_model_forward(model, all, 0);
  ASSERT_TRUE(full.ok());
  // Compared with a tolerance, because the two runs split the arithmetic differently. The repeat
  // of the same prompt further down is held to exact equality.
  for (size_t i = 0; i < full->values.size(); ++i)
    EXPECT_NEAR(step->values[i], full->values[i], 1e-4);
  local_model_clear_kv_cache(model);
  auto again = local_model_forward(model, prompt, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->values, fresh->values);  // same as on the freshly loaded model
  // One id more than the context of 12 allows: the positions 0 to 12 are thirteen.
  std::vector<uint32_t> too_long(13, 1);
  local_model_clear_kv_cache(model);
  auto over = local_model_forward(model, too_long, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "inference failed: forward: positions 0 to 12 run past the context length 12");
  // After the refused run, a cleared model has to work as before.
  local_model_clear_kv_cache(model);
  EXPECT_TRUE(local_model_forward(model, prompt, 0).ok());
}

// The first two files are refused at load time, for an absent key and for a count stored as u64
// where u32 is required. The later two load and are refused only in the forward pass.
TEST(LocalModel, MixtureOfExpertsErrorTexts) {
  TinyQwen3Spec no_k = fixtures::tiny_qwen3moe();
  no_k.removed_keys = {"qwen3moe.expert_used_count"};
  EXPECT_EQ(load_error(model_dir(no_k)->path()),
            "inference failed: load moe weights: cannot find qwen3moe.expert_used_count in "
            "metadata");
  TinyQwen3Spec wide_count = fixtures::tiny_qwen3moe();
  wide_count.u64_overrides = {{"qwen3moe.expert_count", 4}};
  EXPECT_EQ(load_error(model_dir(wide_count)->path()),
            "inference failed: load moe weights: metadata qwen3moe.expert_count: expected u32, "
            "found u64");

  TinyQwen3Spec spec = fixtures::tiny_qwen3moe(4, 2);
  spec.context_length = 12;
  auto d = model_dir(spec);
  auto m = load_local_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok()) << m.error().display();
  // Twelve ids fill the context exactly and pass. The one added below runs past it, and the error
  // says "forward moe" where the dense model says "forward".
  std::vector<uint32_t> ids(12, 1);
  EXPECT_TRUE(local_model_forward(**m, ids, 0).ok());
  local_model_clear_kv_cache(**m);
  ids.push_back(1);
  auto over = local_model_forward(**m, ids, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "inference failed: forward moe: positions 0 to 12 run past the context length 12");

  // Asks for 5 experts per token with only 4 present. The file still loads, and the first layer
  // reports the mismatch when it has to choose.
  auto too_many = model_dir(fixtures::tiny_qwen3moe(4, 5));
  auto n = load_local_model(too_many->path(), ComputeDevice::cpu());
  ASSERT_TRUE(n.ok()) << n.error().display();
  auto r = local_model_forward(**n, std::span(ids).first(2), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "inference failed: forward moe: cannot choose 5 experts per token from 4 router rows "
            "(layer 0)");
}

TEST(EmbeddingModel, EmbedsToUnitVectorsAndZerosForNoTokens) {
  TinyQwen3Spec spec;
  // The file has no output weight, and the embedding loader has to accept that: an embedding is
  // made from the hidden state, not from vocabulary scores.
  spec.output_weight = false;
  auto d = model_dir(spec);
  auto m = load_embedding_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok()) << m.error().display();
  EmbeddingModel& model = **m;
  auto empty = embedding_model_embed(model, "");
  ASSERT_TRUE(empty.ok());
  // No tokens means no hidden state to normalise, so the result is a zero vector of full width and
  // not one of length 1.
  EXPECT_EQ(*empty, std::vector<float>(spec.hidden, 0.0f));
  auto a = embedding_model_embed(model, "hello world");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), spec.hidden);
  double norm = 0;
  for (float v : *a) norm += double{v} * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  auto b = embedding_model_embed(model, "hello world");
  // Exact equality: the first call must leave nothing behind that changes the second.
  EXPECT_EQ(*a, *b);
  // Against the reference: last-token hidden state, normalised.
  auto ids = embedding_model_encode(model, "hello world");
  ASSERT_TRUE(ids.ok());
  auto ref = fixtures::reference_forward(d->ref, *ids).hidden;
  double ref_norm = 0;
  for (double v : ref) ref_norm += v * v;
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR((*a)[i], ref[i] / std::sqrt(ref_norm), 1e-5);
  // A query is embedded as plain text with the instruction in front, so spelling out that text by
  // hand has to give the same vector.
  auto q = embedding_model_embed_query(model, "hello", "Find facts");
  auto manual = embedding_model_embed(model, "Instruct: Find facts\nQuery: hello");
  ASSERT_TRUE(q.ok() && manual.ok());
  EXPECT_EQ(*q, *manual);
}

TEST(EmbeddingModel, ATextLongerThanAPromptRunIsFedARunAtATimeAndMatchesTheReference) {
  TinyQwen3Spec spec;
  spec.output_weight = false;
  // Room for the whole text, which ends shortly after 700 bytes. With a smaller window only its
  // last tokens would be used, and the comparison with the reference over all ids would not hold.
  spec.context_length = 1024;
  auto d = model_dir(spec);
  auto m = load_embedding_model(d->path(), ComputeDevice::cpu());
  ASSERT_TRUE(m.ok()) << m.error().display();
  std::string text;
  for (int i = 0; text.size() < 700; ++i) text += "word " + std::to_string(i) + ", ";
  auto ids = embedding_model_encode(**m, text);
  ASSERT_TRUE(ids.ok());
  // Makes sure that the text needs more than one run; otherwise the loop below would not test the
  // splitting.
  ASSERT_GT(ids->size(), kPromptRunIds);
  // The order is start, then step until done, then vector. Each step feeds one run of ids.
  EmbeddingPass pass(**m);
  ASSERT_TRUE(pass.start(text).ok());
  size_t runs = 0;
  while (!pass.done()) {
    ASSERT_TRUE(pass.step().ok());
    ++runs;
  }
  // Division rounded up: a text one id longer than a run takes two steps, the second with a single
  // id.
  EXPECT_EQ(runs, (ids->size() + kPromptRunIds - 1) / kPromptRunIds);
  const std::vector<float> vector = pass.vector();
  auto ref = fixtures::reference_forward(d->ref, *ids).hidden;
  double ref_norm = 0;
  for (double v : ref) ref_norm += v * v;
  ASSERT_EQ(vector.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_NEAR(vector[i], ref[i] / std::sqrt(ref_norm), 1e-4);
  auto whole = embedding_model_embed(**m, text);
  ASSERT_TRUE(whole.ok());
  // The one-call form has to give the very same floats as the stepwise pass, so callers may use
  // either.
  EXPECT_EQ(*whole, vector);
}

// The texts say "open embedding model" and "load embedding weights", which sets them apart from
// the errors of load_local_model for the same causes.
TEST(EmbeddingModel, LoadErrorTexts) {
  auto e = load_embedding_model("/nonexistent", ComputeDevice::cpu());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(),
            "inference failed: open embedding model: No such file or directory (os error 2)");
  TinyQwen3Spec spec;
  spec.removed_keys = {"qwen3.block_count"};
  auto d = model_dir(spec);
  auto f = load_embedding_model(d->path(), ComputeDevice::cpu());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(),
            "inference failed: load embedding weights: cannot find qwen3.block_count in metadata");
}

// Where LocalModel refuses input past the context, an embedding drops the start of the text and
// keeps the end. With a window of 4, both texts come down to the same last tokens, from " f g", so
// their vectors are equal although their beginnings differ.
TEST(EmbeddingModel, ATextLongerThanTheFilesWindowKeepsItsLastTokens) {
  TinyQwen3Spec short_window;
  short_window.context_length = 4;
  auto g = model_dir(short_window);
  auto model = load_embedding_model(g->path(), ComputeDevice::cpu());
  ASSERT_TRUE(model.ok());
  auto too_long = embedding_model_embed(**model, "a b c d e f g");
  ASSERT_TRUE(too_long.ok()) << too_long.error().display();
  auto same_end = embedding_model_embed(**model, "x y z f g");
  ASSERT_TRUE(same_end.ok());
  EXPECT_EQ(*too_long, *same_end);
}

}  // namespace
}  // namespace kel::inference
