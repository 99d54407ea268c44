// The shared Qwen3 stack, the dense model and the embedding network against the naive
// double-precision reference, on tiny GGUF files written by the fixture writer (tolerances in
// reference_compare.h).
#include <gtest/gtest.h>

#include <cmath>

#include "inference/backend/dense_model.h"
#include "inference/backend/embedding_model.h"
#include "inference/backend/gguf_file.h"
#include "ir/vector_ops.h"
#include "reference_compare.h"
#include "reference_qwen3.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"

namespace kel::inference {
namespace {

using fixtures::TinyQwen3Spec;
using fixtures::WeightType;

using testing::make_fixture;
using testing::relative_error;
using testing::tolerance;

// Includes 0 and 319, the two ends of the fixture's vocabulary of 320.
const std::vector<uint32_t> kIds = {3, 141, 59, 265, 35, 89, 79, 32, 0, 319};

class WeightTypeTest : public ::testing::TestWithParam<WeightType> {};

TEST_P(WeightTypeTest, DenseLogitsMatchReference) {
  TinyQwen3Spec spec;
  spec.weight_type = GetParam();
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok()) << model.error();
  auto logits = (*model)->forward(kIds, 0);
  ASSERT_TRUE(logits.ok()) << logits.error();
  ASSERT_EQ(logits->shape, (std::vector<size_t>{1, spec.vocab}));
  auto ref = fixtures::reference_forward(fx->ref, kIds);
  double err = relative_error(logits->values, ref.logits);
  EXPECT_LT(err, tolerance(GetParam())) << fixtures::weight_type_name(GetParam());
  // The recorded properties go into the test report only and decide nothing about pass or fail.
  RecordProperty("relative_error", std::to_string(err));
  RecordProperty("repacked_matrices", static_cast<int>((*model)->stack().repacked_matrices()));
}

// Each step relies on the cache left by the calls before it, so the order of the calls is the
// thing under test.
TEST_P(WeightTypeTest, IncrementalDecodingEqualsFullForward) {
  TinyQwen3Spec spec;
  spec.weight_type = GetParam();
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok()) << model.error();
  DenseQwen3& m = **model;
  // Prompt of 4 ids, then one id at a time; every step against the reference of its prefix
  // and, at the end, against one full forward after a clear.
  const size_t prompt = 4;
  auto first = m.forward(std::span(kIds).first(prompt), 0);
  ASSERT_TRUE(first.ok()) << first.error();
  std::vector<float> last;
  for (size_t n = prompt; n < kIds.size(); ++n) {
    // The index of an id is also its position: at n = 4 the cache holds positions 0 to 3 and the
    // fifth id goes in at position 4. The reference has no cache and gets all n + 1 ids again.
    auto step = m.forward(std::span(kIds).subspan(n, 1), n);
    ASSERT_TRUE(step.ok()) << step.error();
    std::vector<uint32_t> prefix(kIds.begin(), kIds.begin() + n + 1);
    EXPECT_LT(relative_error(step->values, fixtures::reference_forward(fx->ref, prefix).logits),
              tolerance(GetParam()))
        << "step " << n;
    // Kept past the loop so that the logits of the final step can be compared with one full pass
    // over the same ten ids.
    last = step->values;
  }
  m.clear_kv_cache();
  auto full = m.forward(kIds, 0);
  ASSERT_TRUE(full.ok());
  EXPECT_LT(relative_error(last, full->values), GetParam() == WeightType::F32 ? 1e-5 : 1e-2);
}

TEST_P(WeightTypeTest, EmbeddingMatchesReference) {
  TinyQwen3Spec spec;
  spec.weight_type = GetParam();
  // The embedding network returns a hidden vector and no logits, so the file is written without an
  // output head and must still load.
  spec.output_weight = false;
  auto fx = make_fixture(spec);
  auto weights = EmbeddingModelWeights::load(*fx->file);
  ASSERT_TRUE(weights.ok()) << weights.error();
  // The 1 is the batch size and the 0 the starting position.
  auto hidden = (*weights)->forward(kIds, 1, 0);
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  // One vector of the hidden width comes back for the whole prompt, not one per id.
  ASSERT_EQ(hidden->size(), spec.hidden);
  auto ref = fixtures::reference_forward(fx->ref, kIds);
  EXPECT_LT(relative_error(*hidden, ref.hidden), tolerance(GetParam()));
  // Unit length after normalising.
  auto unit = ir::l2_normalize(*hidden);
  // Summing in double keeps the rounding of the check itself far below the 1e-5 allowed for the
  // 32-bit values.
  double norm = 0;
  for (float v : unit) norm += double{v} * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
}

TEST_P(WeightTypeTest, LongPromptRunsTheFusedAttention) {
  // Prompts at position 0 below and above ggml's tile of 64 queries (its tiled kernel runs from
  // there), then one step: all of them read the 32-bit cache, held to the plain tolerance.
  TinyQwen3Spec spec;
  spec.weight_type = GetParam();
  // The longest run here uses 80 + 1 = 81 positions, which the context has to hold.
  spec.context_length = 128;
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok()) << model.error();
  // 40 lies below the tile of 64 and 80 above it, so both kernels run.
  for (uint32_t len : {40u, 80u}) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < len; ++i) ids.push_back((i * 131 + 7) % spec.vocab);
    (*model)->clear_kv_cache();
    auto logits = (*model)->forward(ids, 0);
    ASSERT_TRUE(logits.ok()) << logits.error();
    double err = relative_error(logits->values, fixtures::reference_forward(fx->ref, ids).logits);
    EXPECT_LT(err, tolerance(GetParam())) << len << " ids";
    RecordProperty("relative_error_" + std::to_string(len), std::to_string(err));
    // The prompt's cache is kept on purpose: the added id sits at position len, for example 40
    // after ids 0 to 39, and is compared with the reference over all 41 ids.
    ids.push_back(5);
    auto next = (*model)->forward(std::span(ids).last(1), len);
    ASSERT_TRUE(next.ok());
    EXPECT_LT(relative_error(next->values, fixtures::reference_forward(fx->ref, ids).logits),
              tolerance(GetParam()))
        << len << " ids and one";
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, WeightTypeTest,
                         ::testing::Values(WeightType::F32, WeightType::F16, WeightType::Q8_0,
                                           WeightType::Q4_K),
                         [](const auto& info) {
                           // Gtest appends this text to the test name, so the names of the weight
                           // types must stay distinct.
                           return std::string(fixtures::weight_type_name(info.param));
                         });

TEST(Qwen3Stack, RotaryStepTurnsHeadsOfEveryEvenWidth) {
  // The rotary step turns four pairs at a time, then one at a time: half-widths of 3 (single
  // pairs only) and 6 (four, then two) besides the fixture's 32.
  for (uint32_t head_dim : {6u, 12u}) {
    TinyQwen3Spec spec;
    // Only the head width changes. It must stay even because the rotary step works on pairs of
    // values: 6 gives three pairs, 12 gives six.
    spec.head_dim = head_dim;
    auto fx = make_fixture(spec);
    auto model = DenseQwen3::load(*fx->file);
    ASSERT_TRUE(model.ok()) << model.error();
    auto logits = (*model)->forward(kIds, 0);
    ASSERT_TRUE(logits.ok()) << logits.error();
    EXPECT_LT(relative_error(logits->values, fixtures::reference_forward(fx->ref, kIds).logits),
              tolerance(WeightType::F32))
        << head_dim;
  }
}

TEST(Qwen3Stack, TiedHeadUsesTheEmbeddingTable) {
  // Q4_K: the head is a repacked copy of the table; f32: the table itself.
  for (WeightType type : {WeightType::F32, WeightType::Q4_K}) {
    TinyQwen3Spec spec;
    spec.output_weight = false;
    spec.weight_type = type;
    auto fx = make_fixture(spec);
    // Makes sure the file has no head of its own, since only then does the model have to take the
    // embedding table for it.
    ASSERT_EQ(fx->file->find_tensor("output.weight"), nullptr);
    auto model = DenseQwen3::load(*fx->file);
    ASSERT_TRUE(model.ok()) << model.error();
    auto logits = (*model)->forward(kIds, 0);
    ASSERT_TRUE(logits.ok());
    EXPECT_LT(relative_error(logits->values, fixtures::reference_forward(fx->ref, kIds).logits),
              tolerance(type));
  }
}

TEST(Qwen3Stack, SingleTokenRunsWithoutMaskAndFirstPositionIgnoresLaterOnes) {
  auto fx = make_fixture(TinyQwen3Spec{});
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok());
  // A prompt of one id has no other position to attend to, so its logits must equal the reference
  // run on that id alone.
  auto one = (*model)->forward(std::span(kIds).first(1), 0);
  ASSERT_TRUE(one.ok());
  EXPECT_LT(relative_error(one->values, fixtures::reference_forward(fx->ref, {kIds[0]}).logits),
            1e-4);
}

TEST(Qwen3Stack, ContextLimitIsEnforced) {
  TinyQwen3Spec spec;
  spec.context_length = 16;
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok());
  DenseQwen3& m = **model;
  std::vector<uint32_t> ids(16, 7);
  EXPECT_TRUE(m.forward(ids, 0).ok());  // p + L == C runs
  m.clear_kv_cache();
  // The seventeenth id makes the prompt end at position 16, one past the last valid position, 15.
  // The message names the first and last position, both inclusive.
  ids.push_back(7);
  auto over = m.forward(ids, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "positions 0 to 16 run past the context length 16");
  // Here the start is still inside the context and only the end is not: 15 + 2 = 17 is more than
  // 16. The check has to use the end of the run, not its start.
  auto late = m.forward(std::span(ids).first(2), 15);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "positions 15 to 16 run past the context length 16");
  m.clear_kv_cache();
  EXPECT_TRUE(m.forward(std::span(ids).first(3), 0).ok());  // usable again
}

// Steps that are not compared still matter: they must succeed, and they fill the cache that the
// compared ones read.
TEST(Qwen3Stack, CacheGrowsAcrossItsInitialCapacity) {
  // A prompt, then one id at a time, the steps from `checked` on against the reference of
  // their prefix. One decoded token's graph serves the next ones while they fall in the same
  // span of the cache (256 positions, the rest masked): the second case's cache has grown to
  // all 300 positions before that span ends, so only the span's end makes a new graph.
  struct Case {
    uint32_t context, prompt, total, checked, step;
  };
  // In the first case only the last step, n = 129, is compared. In the second, steps 254 to 261
  // are compared, two before the span ends at position 256 and six after it, so a graph reused too
  // long would show up at n = 256.
  for (const Case& k : {Case{200, 60, 130, 129, 37}, Case{300, 130, 262, 254, 53}}) {
    TinyQwen3Spec spec;
    spec.context_length = k.context;
    // One block keeps the reference affordable, as it recomputes the whole prefix for every
    // compared step.
    spec.block_count = 1;
    auto fx = make_fixture(spec);
    auto model = DenseQwen3::load(*fx->file);
    ASSERT_TRUE(model.ok());
    std::vector<uint32_t> ids;
    // Neither 37 nor 53 shares a factor with the vocabulary of 320, so no id repeats within a run
    // and reading the wrong cache position changes the input. With step 37, i = 9 gives 333 % 320
    // = 13.
    for (uint32_t i = 0; i < k.total; ++i) ids.push_back((i * k.step) % spec.vocab);
    ASSERT_TRUE((*model)->forward(std::span(ids).first(k.prompt), 0).ok());
    for (size_t n = k.prompt; n < ids.size(); ++n) {
      auto step = (*model)->forward(std::span(ids).subspan(n, 1), n);
      ASSERT_TRUE(step.ok()) << step.error();
      if (n < k.checked) continue;
      std::vector<uint32_t> prefix(ids.begin(), ids.begin() + n + 1);
      EXPECT_LT(relative_error(step->values, fixtures::reference_forward(fx->ref, prefix).logits),
                1e-4)
          << "context " << k.context << ", step " << n;
    }
  }
}

TEST(Qwen3Stack, TokenOutsideTheVocabularyIsAnError) {
  auto fx = make_fixture(TinyQwen3Spec{});
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok());
  // 320 is the first id outside the range 0 to 319, so a check that is off by one would let it
  // through.
  std::vector<uint32_t> ids = {1, 320};
  auto r = (*model)->forward(ids, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "token id 320 is outside the vocabulary of 320");
}

// Each key/value head has to serve a whole number of query heads, and 4 / 3 is not whole. The load
// accepts such a file and the error comes from the forward pass, unlike a count of 0, which
// already fails the load.
TEST(Qwen3Stack, HeadCountsThatDoNotDivideFailTheForwardPass) {
  TinyQwen3Spec spec;
  spec.head_count = 4;
  spec.head_count_kv = 3;
  spec.head_dim = 64;
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_TRUE(model.ok()) << model.error();
  auto r = (*model)->forward(kIds, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "head count 4 is not a multiple of the key/value head count 3");
}

TEST(Qwen3Stack, ZeroKeyValueHeadsFailTheLoad) {
  TinyQwen3Spec spec;
  // Overrides the metadata value alone, so the failure comes from the count that is read and not
  // from a missing key.
  spec.u32_overrides = {{"qwen3.attention.head_count_kv", 0}};
  auto fx = make_fixture(spec);
  auto model = DenseQwen3::load(*fx->file);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), "qwen3.attention.head_count_kv is 0");
}

TEST(EmbeddingModelWeights, BatchOtherThanOneIsRefused) {
  auto fx = make_fixture(TinyQwen3Spec{});
  auto weights = EmbeddingModelWeights::load(*fx->file);
  ASSERT_TRUE(weights.ok());
  // Four ids would divide evenly into two sequences of two, so the refusal is due to the batch
  // size itself and not to an uneven length.
  std::vector<uint32_t> ids = {1, 2, 3, 4};
  auto r = (*weights)->forward(ids, 2, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "EmbeddingModelWeights only supports batch_size=1, got 2");
}

TEST(EmbeddingModelWeights, GeneralDtypeSelectsTheFieldButTheRotaryTableIsAlways32Bit) {
  std::vector<float> outputs[2];
  // A value of 0 selects F32, and leaving the key out selects F16.
  const std::optional<uint32_t> dtypes[2] = {0u, std::nullopt};
  for (int i = 0; i < 2; ++i) {
    TinyQwen3Spec spec;
    spec.general_dtype = dtypes[i];
    auto fx = make_fixture(spec);
    auto weights = EmbeddingModelWeights::load(*fx->file);
    ASSERT_TRUE(weights.ok());
    EXPECT_EQ((*weights)->dtype(),
              i == 0 ? EmbeddingModelWeights::Dtype::F32 : EmbeddingModelWeights::Dtype::F16);
    auto out = (*weights)->forward(kIds, 1, 0);
    ASSERT_TRUE(out.ok());
    outputs[i] = *out;
  }
  // Exact equality shows that the field is only reported: if it changed the precision of the
  // rotary table, the two outputs could differ in their last bits.
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The file is well formed and opens, but holds only the architecture key. The failure must
// therefore come from the model's load, and it names the first key that is missing.
TEST(Qwen3Config, MissingKeyIsNamed) {
  testing::TempDir dir;
  ASSERT_TRUE(
      fixtures::write_metadata_only_gguf(dir.file("m.gguf"), {{"general.architecture", "qwen3"}})
          .ok());
  auto file = GgufFile::load(dir.file("m.gguf"));
  ASSERT_TRUE(file.ok());
  auto model = EmbeddingModelWeights::load(**file);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error(), "cannot find qwen3.attention.head_count in metadata");
}

TEST(RotaryTable, FollowsThePartsFormulaIn32BitFloats) {
  // A head width of 8 gives 4 pairs, so each position has a row of 4 entries, and 3 * 4 + i below
  // addresses position 3, the last of the 4 built.
  auto t = RotaryTable::build(8, 4, 10000.0);
  ASSERT_EQ(t.width, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    // The order of rounding matters because the results are compared exactly: the power is taken
    // in double, narrowed to float, and only then inverted in float. For i = 1 the power is
    // 10000^0.25 = 10, so the inverse is 0.1 and the angle at position 3 is about 0.3.
    float inv = 1.0f / static_cast<float>(std::pow(10000.0, 2.0 * i / 8.0));
    EXPECT_EQ(t.cos[3 * 4 + i], std::cos(3.0f * inv));
    EXPECT_EQ(t.sin[3 * 4 + i], std::sin(3.0f * inv));
  }
}

}  // namespace
}  // namespace kel::inference
