// The embedding queue against the test embedder, a failing and a short
// handle, the asynchronous context flush, and one embedding through the
// local embedder on a tiny GGUF model.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/trace.h"
#include "memgine_test_support.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::memgine {
namespace {

using testing::add_fact;

// Records every request; fails or answers short when told to.
class ScriptedHandle final : public InferenceHandle {
 public:
  bool fail = false;
  // Caps the vectors per request; the default is far above what the tests queue, so answers are
  // complete unless a test lowers it.
  std::size_t answer_at_most = 1000;
  std::vector<std::vector<std::string>> requests;

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    // Recorded before the failure check, so failed requests count too.
    requests.push_back(request.texts);
    if (fail) co_return Err(inference::InferenceError::inference("model offline"));
    Embeddings out;
    for (std::size_t i = 0; i < request.texts.size() && i < answer_at_most; ++i)
      out.push_back({static_cast<float>(request.texts[i].size())});
    co_return out;
  }
  async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest) override {
    co_return Err(inference::InferenceError::inference("unused"));
  }
};

// A handle that fails still gives an ok result with a count of 0, so callers tell failure from an
// empty queue by looking at the queue or the requests.
std::size_t flush(Memgine& m) {
  auto count = async::block_on(m.embed_pending());
  EXPECT_TRUE(count.ok());
  return count.ok() ? *count : 0;
}

TEST(EmbedPending, EmbedsQueuedNodesOnceInOneRequest) {
  // The test keeps its own share of the handle to read the requests and change its behaviour after
  // the memory has taken it.
  auto handle = std::make_shared<ScriptedHandle>();
  Memgine m = with_inference_engine(memgine_new(), handle);
  EXPECT_EQ(flush(m), 0u);
  EXPECT_TRUE(handle->requests.empty());
  NodeIndex a = add_fact(m, "a", "city", "Paris");
  NodeIndex b = add_fact(m, "b", "river", "Seine");
  NodeIndex gone = add_fact(m, "c", "gone", "x");
  m.embed_queue.push_back(a);  // queued twice
  m.remove_node(gone);
  // Pushed after the removal, so the queue surely holds an index whose node no longer exists. It
  // must be skipped without disturbing the others.
  m.embed_queue.push_back(gone);
  // The count is of vectors stored, not of distinct nodes: a is sent twice and counts twice, while
  // only two embeddings remain.
  EXPECT_EQ(flush(m), 3u);
  EXPECT_EQ(
      handle->requests,
      (std::vector<std::vector<std::string>>{{"city: Paris", "river: Seine", "city: Paris"}}));
  EXPECT_EQ(m.embeddings.size(), 2u);
  EXPECT_TRUE(m.embed_queue.empty());
  m.embed_queue = {a, b};
  EXPECT_EQ(flush(m), 0u);  // all embedded already: no request
  EXPECT_EQ(handle->requests.size(), 1u);
  EXPECT_TRUE(m.embed_queue.empty());
}

TEST(EmbedPending, FailureRequeuesThePendingNodesInOrderAndWarns) {
  auto handle = std::make_shared<ScriptedHandle>();
  handle->fail = true;
  Memgine m = with_inference_engine(memgine_new(), handle);
  NodeIndex a = add_fact(m, "a", "k", "1");
  NodeIndex b = add_fact(m, "b", "k", "2");
  // With its vector already present, b is no longer pending. It must be neither sent nor put back,
  // which is why the queue ends as a, c and the warning says 2.
  m.embeddings[b] = {1.0f};
  NodeIndex c = add_fact(m, "c", "k", "3");
  // The capture has to exist before the flush to see its event.
  core::ScopedTraceCapture capture;
  EXPECT_EQ(flush(m), 0u);
  EXPECT_EQ(m.embed_queue, (std::vector<NodeIndex>{a, c}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "embed_pending failed, nodes re-queued");
  EXPECT_EQ(events[0].level, core::TraceLevel::warn);
  EXPECT_EQ(events[0].target, "kel_memgine::engine");
  EXPECT_EQ(events[0].fields, (std::vector<core::TraceField>{
                                  {"error", std::string("inference failed: model offline")},
                                  {"nodes_requeued", std::uint64_t{2}}}));
  handle->fail = false;
  // The requeued nodes need no new ingest: the next flush picks them up.
  EXPECT_EQ(flush(m), 2u);
  EXPECT_TRUE(m.embeddings.contains(a) && m.embeddings.contains(c));
}

TEST(EmbedPending, ShortAnswersStoreOnlyTheFirstVectors) {
  auto handle = std::make_shared<ScriptedHandle>();
  handle->answer_at_most = 1;
  Memgine m = with_inference_engine(memgine_new(), handle);
  NodeIndex a = add_fact(m, "a", "k", "1");
  add_fact(m, "b", "k", "2");
  // Vectors are paired with nodes by position, so a single answer belongs to a, the first in the
  // queue. The count follows the answers received, not the texts sent.
  EXPECT_EQ(flush(m), 1u);
  EXPECT_EQ(m.embeddings.size(), 1u);
  EXPECT_TRUE(m.embeddings.contains(a));
  Memgine without = memgine_new();
  // With no inference engine the flush drops the queue and reports 0, so entries do not pile up.
  // Index 0 names no node here, and that does no harm.
  without.embed_queue = {0};
  EXPECT_EQ(flush(without), 0u);
  EXPECT_TRUE(without.embed_queue.empty());
}

// The sum of squares is compared with 1 directly, since a vector of length 1 has a squared length
// of 1 as well.
TEST(EmbedPending, HashedWordEmbedderGivesUnitVectors) {
  Memgine m = with_inference_engine(memgine_new(), hashed_word_embedder(16));
  NodeIndex a = add_fact(m, "a", "city", "Paris");
  NodeIndex b = add_fact(m, "b", "city", "paris");
  EXPECT_EQ(flush(m), 2u);
  double norm = 0;
  for (float v : m.embeddings.at(a)) norm += double{v} * v;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  EXPECT_EQ(m.embeddings.at(a), m.embeddings.at(b));  // words are lower-cased
}

TEST(BuildGroundingContextAsync, FlushesFirstWhereTheSynchronousFormsNever) {
  auto handle = std::make_shared<ScriptedHandle>();
  Memgine m = with_inference_engine(memgine_new(), handle);
  add_fact(m, "a", "k", "v");
  m.build_context("k", std::nullopt, ContextMode::Fast);
  add_fact(m, "b", "k", "w");
  m.build_context("k", std::nullopt, ContextMode::Full);
  m.build_grounding_context("k", std::nullopt);
  // Both facts are still waiting after three synchronous builds, which therefore work with
  // whatever embeddings exist.
  EXPECT_TRUE(handle->requests.empty());
  auto full = async::block_on(m.build_grounding_context_async("k", std::nullopt));
  ASSERT_TRUE(full.ok());
  // One request carries both facts, so the queue was flushed as a whole before the context was
  // built.
  EXPECT_EQ(handle->requests.size(), 1u);
  EXPECT_EQ(m.embeddings.size(), 2u);
}

TEST(LocalEmbeddingHandle, EmbedsThroughATinyModel) {
  kel::testing::TempDir dir;
  fixtures::TinyQwen3Spec spec;
  spec.output_weight = false;
  ASSERT_TRUE(fixtures::write_tiny_qwen3(spec, dir.file("model.gguf")).ok());
  // The stream is a temporary, closed at the end of this statement, so the tokenizer file is
  // complete on disk before the model directory is used.
  std::ofstream(dir.file("tokenizer.json")) << fixtures::tiny_tokenizer_json();
  Memgine m = with_inference_engine(memgine_new(), local_embedding_handle(dir.path().string()));
  NodeIndex a = add_fact(m, "a", "hello", "world");
  EXPECT_EQ(flush(m), 1u);
  // The vector length is the model's hidden size. It is asserted first, so the norm is not taken
  // over a vector of the wrong shape.
  ASSERT_EQ(m.embeddings.at(a).size(), spec.hidden);
  double norm = 0;
  for (float v : m.embeddings.at(a)) norm += double{v} * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);

  // A bad path does not fail when the handle is made. It shows at the flush, which treats it as
  // any failed request: nothing is stored and the node stays queued.
  Memgine missing = with_inference_engine(memgine_new(), local_embedding_handle("/nonexistent"));
  add_fact(missing, "a", "k", "v");
  EXPECT_EQ(flush(missing), 0u);
  EXPECT_EQ(missing.embed_queue.size(), 1u);
}

}  // namespace
}  // namespace kel::memgine
