// The mixture-of-experts model against the double-precision reference on tiny "qwen3moe"
// fixtures (tolerances in reference_compare.h), the expert choice itself, the load and forward
// errors, and crafted files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "inference/backend/dense_model.h"
#include "inference/backend/expert_routing.h"
#include "inference/backend/moe_model.h"
#include "reference_compare.h"
#include "reference_qwen3.h"

namespace kel::inference {
namespace {

using fixtures::TinyQwen3Spec;
using fixtures::WeightType;
using testing::make_fixture;
using testing::relative_error;
using testing::tolerance;

// A non-void function cannot use ASSERT_TRUE, so a failed load is recorded with EXPECT_TRUE and
// null comes back. Each caller therefore has to check the pointer with ASSERT_TRUE before calling
// through it.
std::unique_ptr<Qwen3MoeWeights> load_moe(const GgufFile& file) {
  auto model = Qwen3MoeWeights::load(file);
  EXPECT_TRUE(model.ok()) << model.error();
  return model ? std::move(*model) : nullptr;
}

// Builds a repeatable prompt by stepping through the vocabulary, so that every id is below vocab,
// which must not be 0. With a vocabulary of 320 the ids begin 7, 138, 269, and the fourth wraps: 3
// * 131 + 7 = 400, less 320, is 80.
std::vector<uint32_t> prompt_of(size_t n, uint32_t vocab) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back((i * 131 + 7) % vocab);
  return ids;
}

class MoeWeightTypeTest : public ::testing::TestWithParam<WeightType> {};

TEST_P(MoeWeightTypeTest, LogitsMatchReferenceForShortAndLongPrompts) {
  TinyQwen3Spec spec = fixtures::tiny_qwen3moe(4, 2);
  spec.weight_type = GetParam();
  spec.context_length = 128;
  auto fx = make_fixture(spec);
  auto model = load_moe(*fx->file);
  ASSERT_TRUE(model);
  for (size_t n : {1, 10, 40}) {
    const auto ids = prompt_of(n, spec.vocab);
    // Every prompt in this loop starts at position 0, so the positions cached for the previous one
    // are dropped first.
    model->clear_kv_cache();
    auto logits = model->forward(ids, 0);
    ASSERT_TRUE(logits.ok()) << logits.error();
    // One row of logits comes back however many ids go in, and it is compared with the reference
    // logits for the whole prompt.
    ASSERT_EQ(logits->shape, (std::vector<size_t>{1, spec.vocab}));
    const double err =
        relative_error(logits->values, fixtures::reference_forward(fx->ref, ids).logits);
    EXPECT_LT(err, tolerance(GetParam())) << n << " ids";
  }
  // L ids, then one more at position L, against the same L + 1 ids after a clear.
  for (size_t n : {10, 40}) {
    // With n = 10 this makes 11 ids: positions 0 to 9 go in as the prompt and position 10 as the
    // single step. The cache must not be cleared between those two calls, because the step depends
    // on what the prompt left there.
    const auto ids = prompt_of(n + 1, spec.vocab);
    model->clear_kv_cache();
    ASSERT_TRUE(model->forward(std::span(ids).first(n), 0).ok());
    auto step = model->forward(std::span(ids).last(1), n);
    ASSERT_TRUE(step.ok()) << step.error();
    model->clear_kv_cache();
    auto full = model->forward(ids, 0);
    ASSERT_TRUE(full.ok());
    // This bound compares two runs of the same model, cached step against full pass, and not the
    // model with the reference. F32 is held to 1e-5, the other weight types to 1e-2.
    const double exact = GetParam() == WeightType::F32 ? 1e-5 : 1e-2;
    EXPECT_LT(relative_error(step->values, full->values), exact) << n << " ids";
    EXPECT_LT(relative_error(step->values, fixtures::reference_forward(fx->ref, ids).logits),
              tolerance(GetParam()));
    // After a clear the same prompt gives the same logits.
    model->clear_kv_cache();
    auto again = model->forward(ids, 0);
    ASSERT_TRUE(again.ok());
    // Exact equality is meant here: any cache state surviving the clear that changed even the last
    // bit of one logit fails the test.
    EXPECT_EQ(again->values, full->values);
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, MoeWeightTypeTest,
                         ::testing::Values(WeightType::F32, WeightType::F16, WeightType::Q8_0,
                                           WeightType::Q4_K),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test name, so it has to
                           // be unique per type and may hold only characters gtest accepts in
                           // names.
                           return std::string(fixtures::weight_type_name(info.param));
                         });

TEST(Qwen3MoeWeights, RoutingShapesMatchReference) {
  struct Case {
    const char* name;
    // The router's rows set how many probabilities each token gets, while experts is how many
    // experts have weights. The two may differ, and a chosen id at or above experts then has
    // nothing to run.
    uint32_t experts, router_rows, k;
    bool uniform_router = false;
    bool output_weight = true;
  };
  // The cases vary the three counts against each other. For "k above E", 5 of 6 rows are chosen
  // but only 2 experts exist, so at most 2 slots are used. For one expert and 8 rows, a token
  // whose best row is 1 to 7 gets nothing from the block. No case has k above the router's rows,
  // because the forward pass refuses that.
  const Case cases[] = {
      {"k of E", 4, 4, 2},
      {"k equal to E, tied head", 4, 4, 4, false, false},
      {"router rows beyond E drop their ids", 4, 6, 3},
      {"k above E: at most E slots", 2, 6, 5},
      {"most tokens keep no expert", 1, 8, 1},
      {"k of 0: the block adds nothing", 4, 4, 0},
      {"equal probabilities: the lowest ids", 40, 40, 3, true},
  };
  for (const Case& c : cases) {
    TinyQwen3Spec spec = fixtures::tiny_qwen3moe(c.experts, c.k);
    spec.router_rows = c.router_rows;
    spec.uniform_router = c.uniform_router;
    spec.output_weight = c.output_weight;
    // At the default width the expert tensors are 256 by 256, as the shape message in LoadErrors
    // shows. A width of 32 makes the two dimensions differ, so swapping them cannot go unnoticed.
    spec.expert_ff = 32;
    auto fx = make_fixture(spec);
    // Confirms that the fixture really wrote or left out the separate head; otherwise the
    // tied-head case would test the same path as the others.
    EXPECT_EQ(fx->file->find_tensor("output.weight") != nullptr, c.output_weight) << c.name;
    auto model = load_moe(*fx->file);
    ASSERT_TRUE(model) << c.name;
    const auto ids = prompt_of(10, spec.vocab);
    auto logits = model->forward(ids, 0);
    ASSERT_TRUE(logits.ok()) << c.name << ": " << logits.error();
    EXPECT_LT(relative_error(logits->values, fixtures::reference_forward(fx->ref, ids).logits),
              1e-4)
        << c.name;
  }
}

// Both fixtures must hold the same weight values for this comparison to mean anything, so the
// dense and the expert spec have to agree in everything but the model kind.
TEST(Qwen3MoeWeights, ExpertCountZeroGivesTheDenseModelsLogits) {
  for (WeightType type : {WeightType::F32, WeightType::Q8_0}) {
    TinyQwen3Spec dense_spec;
    dense_spec.weight_type = type;
    TinyQwen3Spec moe_spec = fixtures::tiny_qwen3moe(0, 2);
    moe_spec.weight_type = type;
    auto dense_fx = make_fixture(dense_spec);
    auto moe_fx = make_fixture(moe_spec);
    // Without a router tensor the file has no expert block to fall back on, so the logits must
    // come from the plain feed-forward path.
    ASSERT_EQ(moe_fx->file->find_tensor("blk.0.ffn_gate_inp.weight"), nullptr);
    auto dense = DenseQwen3::load(*dense_fx->file);
    ASSERT_TRUE(dense.ok());
    auto moe = load_moe(*moe_fx->file);
    ASSERT_TRUE(moe);
    const auto ids = prompt_of(10, dense_spec.vocab);
    auto a = (*dense)->forward(ids, 0);
    auto b = moe->forward(ids, 0);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(relative_error(b->values, a->values), 1e-5) << fixtures::weight_type_name(type);
  }
}

TEST(Qwen3MoeWeights, LoadErrors) {
  struct Case {
    const char* name;
    TinyQwen3Spec spec;
    std::string error;
  };
  // Applies one change to a fresh 4-expert, 2-per-token spec, so no case sees the change of
  // another.
  auto with = [](auto change) {
    TinyQwen3Spec s = fixtures::tiny_qwen3moe(4, 2);
    change(s);
    return s;
  };
  const Case cases[] = {
      {"experts per token missing",
       with([](TinyQwen3Spec& s) { s.removed_keys = {"qwen3moe.expert_used_count"}; }),
       "cannot find qwen3moe.expert_used_count in metadata"},
      {"expert count as a 64-bit integer", with([](TinyQwen3Spec& s) {
         // The value stays 4 and only its stored type changes, so the load must fail on the type
         // alone.
         s.u64_overrides = {{"qwen3moe.expert_count", 4}};
       }),
       "metadata qwen3moe.expert_count: expected u32, found u64"},
      {"no key/value heads", with([](TinyQwen3Spec& s) {
         s.u32_overrides = {{"qwen3moe.attention.head_count_kv", 0}};
       }),
       "qwen3moe.attention.head_count_kv is 0"},
      {"expert count against the expert tensors", with([](TinyQwen3Spec& s) {
         // The metadata now says 5 while the tensors are still written for 4. The loader takes the
         // expected last dimension from the metadata, hence 5 in the message.
         s.u32_overrides = {{"qwen3moe.expert_count", 5}};
       }),
       "tensor blk.0.ffn_gate_exps.weight has shape [256, 256, 4], expected [256, 256, 5]"},
      {"a dense file under the moe prefix keys",
       with([](TinyQwen3Spec& s) { s.expert_count.reset(); }),
       "cannot find qwen3moe.attention.head_count in metadata"},
  };
  for (const Case& c : cases) {
    auto fx = make_fixture(c.spec);
    auto model = Qwen3MoeWeights::load(*fx->file);
    ASSERT_FALSE(model.ok()) << c.name;
    // The whole message is compared, so rewording an error in the loader means changing it here
    // too.
    EXPECT_EQ(model.error(), c.error) << c.name;
  }
}

TEST(Qwen3MoeWeights, ForwardErrorsLeaveTheModelUsable) {
  // k above the router's rows: the load succeeds, every forward pass fails.
  auto too_many = make_fixture(fixtures::tiny_qwen3moe(4, 5));
  auto model = load_moe(*too_many->file);
  ASSERT_TRUE(model);
  const uint32_t id = 3;
  auto r = model->forward(std::span(&id, 1), 0);
  ASSERT_FALSE(r.ok());
  // What counts is k against the router's rows, 5 against 4, and not against the number of
  // experts. The routing case with k = 5, 2 experts and 6 rows runs.
  EXPECT_EQ(r.error(), "cannot choose 5 experts per token from 4 router rows (layer 0)");
  // p + L equal to the context length runs; one position more fails.
  TinyQwen3Spec spec = fixtures::tiny_qwen3moe(4, 2);
  spec.context_length = 16;
  auto fx = make_fixture(spec);
  auto m = load_moe(*fx->file);
  ASSERT_TRUE(m);
  // Fifteen ids fill positions 0 to 14. The next call puts one id at position 15, and 15 + 1 = 16
  // still fits. The call after that starts at 16, where 16 + 1 = 17 exceeds the context.
  std::vector<uint32_t> ids(15, 7);
  ASSERT_TRUE(m->forward(ids, 0).ok());
  EXPECT_TRUE(m->forward(std::span(&id, 1), 15).ok());
  auto over = m->forward(std::span(&id, 1), 16);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "positions 16 to 16 run past the context length 16");
  m->clear_kv_cache();
  EXPECT_TRUE(m->forward(ids, 0).ok());
}

// The expected values fix the order of the steps: rank by probability with ties going to the lower
// index, divide by the sum of the k chosen, and only then drop ids at or above the expert count.
// Dropping before dividing would give the remaining experts larger weights.
TEST(SelectExperts, ChoosesRenormalisesAndDrops) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<float> probs;
    uint32_t k, experts;
    std::vector<int32_t> ids;
    std::vector<float> weights;
  };
  // Take {0.5, 0.1, 0.4} with k = 2 and 2 experts: ids 0 and 2 are chosen, their sum is 0.9, id 2
  // is dropped, and its slot reads id 0 with weight 0. With k = 4 and 2 experts, ids 3 and 2 rank
  // first but are dropped, so 1 and 0 move up into the two slots and keep 0.2 and 0.1.
  const Case cases[] = {
      {"highest first", {0.1f, 0.4f, 0.2f, 0.3f}, 2, 4, {1, 3}, {0.4f / 0.7f, 0.3f / 0.7f}},
      {"all equal: the lowest index", {0.25f, 0.25f, 0.25f, 0.25f}, 1, 4, {0}, {1.0f}},
      {"a tie at the cut", {0.1f, 0.4f, 0.25f, 0.25f}, 2, 4, {1, 2}, {0.4f / 0.65f, 0.25f / 0.65f}},
      {"ids at or above E drop with their weights",
       {0.5f, 0.1f, 0.4f},
       2,
       2,
       {0, 0},
       {0.5f / 0.9f, 0.0f}},
      {"every id dropped", {0.1f, 0.2f, 0.3f, 0.4f}, 2, 2, {0, 0}, {0.0f, 0.0f}},
      {"k above E: E slots", {0.1f, 0.2f, 0.3f, 0.4f}, 4, 2, {1, 0}, {0.2f, 0.1f}},
      {"NaN ranks last", {nan, 0.5f, 0.5f}, 1, 3, {1}, {1.0f}},
  };
  for (const Case& c : cases) {
    // The caller sizes both outputs with expert_slots, which gives the smaller of k and the expert
    // count: 2 for k = 4 with 2 experts.
    const uint32_t slots = expert_slots(c.k, c.experts);
    ASSERT_EQ(slots, c.ids.size()) << c.name;
    // No case expects -1, so a slot that select_experts leaves unwritten shows up as a mismatch.
    std::vector<int32_t> ids(slots, -1);
    std::vector<float> weights(slots, -1.0f);
    select_experts(c.probs, c.k, c.experts, ids, weights);
    EXPECT_EQ(ids, c.ids) << c.name;
    for (size_t j = 0; j < slots; ++j) EXPECT_FLOAT_EQ(weights[j], c.weights[j]) << c.name;
  }
}

// Nothing is asserted about the mutated files: a round passes if parsing, loading and running
// return at all, with an error or with a result.
TEST(Qwen3MoeWeights, MutatedFilesFailCleanlyOrRun) {
  testing::TempDir dir;
  TinyQwen3Spec spec = fixtures::tiny_qwen3moe(4, 2);
  spec.block_count = 1;
  spec.weight_type = WeightType::Q4_K;
  ASSERT_TRUE(fixtures::write_tiny_qwen3(spec, dir.file("m.gguf")).ok());
  std::ifstream in(dir.file("m.gguf"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bytes before the tensor data are changed, so the mutations hit the metadata and tensor
  // descriptions and not the weights.
  const size_t header = (*GgufFile::from_bytes(bytes))->data_offset();
  // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 600; ++round) {
    std::string m = bytes;
    for (int i = 0, flips = 1 + static_cast<int>(rng() % 3); i < flips; ++i) {
      const size_t at = rng() % header;
      // About half the changes put in a random byte and the rest flip a single bit, which keeps
      // the new value close to the old one.
      m[at] = static_cast<char>(rng() % 2 ? rng() : m[at] ^ (1u << (rng() % 8)));
    }
    auto f = GgufFile::from_bytes(m);
    if (!f) continue;
    auto model = Qwen3MoeWeights::load(**f, 1);
    if (!model) continue;
    const uint32_t ids[] = {1, 2, 3};
    (void)(*model)->forward(ids, 0);
  }
}

}  // namespace
}  // namespace kel::inference
