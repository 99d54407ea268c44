// The engine's embedding slot and `embed`: vectors as the backend makes them, queries with their
// instruction, long texts shortened to their end, one fetch and load for concurrent first
// callers, and a retried failed fetch.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "../hub/fake_hub.h"
#include "core/trace.h"
#include "engine_home.h"
#include "inference/engine/inference_engine.h"
#include "tiny_local_models.h"

namespace kel::inference {
namespace {

using testing::EngineHome;
using testing::install_tiny_model;
using testing::tiny_embedding_spec;

// Directory name under the models directory. The fetch test shows that an engine without a
// preferred embedder asks for this same model, so the installed files are found with no extra
// configuration.
constexpr const char* kEmbedder = "Qwen3-Embedding-0.6B";

formats::EmbedRequest texts(std::vector<std::string> list) {
  formats::EmbedRequest request;
  request.texts = std::move(list);
  return request;
}

// Two results are nested here: the outer one belongs to the blocking run and must hold a value,
// while the inner EmbedOutcome carries the engine's own error for the test to inspect.
EmbedOutcome run(EngineHandle engine, formats::EmbedRequest request) {
  return std::move(async::block_on(embed(std::move(engine), std::move(request))).value());
}

struct EmbedFixture : ::testing::Test {
  // Declared first so that it is destroyed last: the model files and HOME outlast both the engine
  // and the direct model.
  EngineHome home;
  EngineHandle engine;
  std::unique_ptr<EmbeddingModel> direct;  // the same files, loaded by the backend alone

  // The files are installed before anything loads them. The engine is only constructed here; its
  // embedding model is loaded by the first `embed` call.
  void SetUp() override {
    install_tiny_model(home.models(), kEmbedder, tiny_embedding_spec());
    engine = new_inference_engine(home.config());
    auto loaded = load_embedding_model((home.models() / kEmbedder).string(), ComputeDevice::cpu());
    ASSERT_TRUE(loaded) << loaded.error().display();
    direct = std::move(*loaded);
  }
  // Embeds the text exactly as given, without an instruction, so a test of queries must spell out
  // the whole prefixed text itself.
  std::vector<float> backend(const std::string& text) {
    return embedding_model_embed(*direct, text).value();
  }
};

TEST_F(EmbedFixture, OneBackendVectorPerTextInOrderWhateverModelTheRequestNames) {
  auto request = texts({"hello world", "", "b", "hello world"});
  request.model = "Qwen3-0.6B";  // not an embedding model: the request's name is not used
  // `is_query` is not set, so this text must leave no trace in the vectors compared below.
  request.instruction = "ignored for documents";
  auto vectors = run(engine, request);
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 4u);
  EXPECT_EQ((*vectors)[0], backend("hello world"));
  // An empty text keeps its place as 256 zeros, the fixture's vector width, so result positions
  // still match the request. It is the one vector here without unit length.
  EXPECT_EQ((*vectors)[1], std::vector<float>(256, 0.0f));
  EXPECT_EQ((*vectors)[2], backend("b"));
  EXPECT_EQ((*vectors)[3], (*vectors)[0]);
  double norm = 0;
  for (float v : (*vectors)[2]) norm += double{v} * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
}

TEST_F(EmbedFixture, AnEmptyListLoadsTheBackendFirst) {
  auto none = run(engine, texts({}));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  // No text needed the model, yet the slot is filled: a caller can use an empty list to load the
  // backend ahead of time.
  EXPECT_TRUE(engine->embedding_backend->model);
}

TEST_F(EmbedFixture, QueriesCarryTheirInstructionOrTheMemoryDefault) {
  auto query = texts({"where is it"});
  query.is_query = true;
  auto by_default = run(engine, query);
  ASSERT_TRUE(by_default) << by_default.error().display();
  EXPECT_EQ(by_default->at(0),
            backend("Instruct: Retrieve relevant memory facts\nQuery: where is it"));
  // Set but empty differs from unset: the default is not put back, and the prefix keeps its shape
  // with nothing after "Instruct: ".
  query.instruction = "";
  auto empty_instruction = run(engine, query);
  EXPECT_EQ(empty_instruction->at(0), backend("Instruct: \nQuery: where is it"));
}

TEST_F(EmbedFixture, ATextPastTheFilesWindowIsShortenedToItsEndAmongTheOthers) {
  std::string ending;  // more tokens than the fixture's 256 positions
  for (int i = 0; i < 40; ++i) ending += "\nline " + std::to_string(i) + " of the same end";
  const std::string long_text = std::string(300, 'a') + ending;
  auto vectors = run(engine, texts({"a", long_text, "c"}));
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 3u);
  // The reference has another front, 500 b's instead of 300 a's, and the same ending. Equal
  // vectors mean that neither front reached the model and that both were cut to the same last
  // tokens.
  EXPECT_EQ((*vectors)[1], backend(std::string(500, 'b') + ending));
  // The text after the long one still gets its own vector, so shortening does not shift or disturb
  // its neighbours.
  EXPECT_EQ((*vectors)[2], backend("c"));
}

TEST(Embed, AnUnknownPreferredModelFailsEveryCallAndLeavesTheSlotEmpty) {
  EngineHome home;
  install_tiny_model(home.models(), kEmbedder, tiny_embedding_spec());
  auto config = home.config();
  config.preferred_embedding_model = "my-embedder";
  auto engine = new_inference_engine(std::move(config));
  // The second call must fail like the first, which shows that a failed load leaves nothing behind
  // that a later call could take for a model. The empty list keeps the texts out of the cause.
  for (int call = 0; call < 2; ++call) {
    auto failed = run(engine, texts({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "model not found: my-embedder");
    EXPECT_FALSE(engine->embedding_backend->model);
  }
}

// Binary mode keeps the bytes of a model file unchanged on the way into the fake hub.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The announcements of model-file fetches, one per file, in order.
std::vector<std::string> download_messages(const core::TraceCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.message == "downloading model weights" || e.message == "downloading tokenizer")
      out.push_back(e.message);
  return out;
}

TEST(Embed, ConcurrentFirstCallsFetchAndLoadOnceAndAFailedFetchIsRetried) {
  testing::SandboxHome home;
  testing::FakeHub hub(home);
  InferenceConfig config;
  config.models_dir = home.models_dir();
  auto engine = new_inference_engine(std::move(config));

  // The hub holds no files yet, so the first fetch ends in a 404 and the slot must stay empty for
  // the next call to try again.
  auto offline = run(engine, texts({"a"}));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(),
            "model download failed: Qwen3-Embedding-0.6B-Q8_0.gguf: 404 Not Found (RepoNotFound)");
  EXPECT_FALSE(engine->embedding_backend->model);

  kel::testing::TempDir scratch;
  ASSERT_TRUE(fixtures::write_tiny_qwen3(tiny_embedding_spec(), scratch.file("model.gguf")).ok());
  hub.add("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
          file_bytes(scratch.file("model.gguf")));
  hub.add("Qwen/Qwen3-Embedding-0.6B", "tokenizer.json", fixtures::tiny_tokenizer_json());
  // Starts after the failed call, so only the fetches of the two concurrent callers are counted.
  core::ScopedTraceCapture capture;
  std::vector<async::Task<EmbedOutcome>> callers;
  callers.push_back(embed(engine, texts({"hello"})));
  callers.push_back(embed(engine, texts({})));  // an empty list still ensures the backend
  auto results = async::block_on(async::join_all(std::move(callers))).value();
  ASSERT_TRUE(results[0]) << results[0].error().display();
  ASSERT_TRUE(results[1]) << results[1].error().display();
  EXPECT_EQ(results[0]->size(), 1u);
  EXPECT_EQ(results[0]->at(0).size(), 256u);
  EXPECT_TRUE(results[1]->empty());
  // One message per file for two callers: a second fetch would repeat an entry, and the order
  // shows the weights are fetched before the tokenizer.
  EXPECT_EQ(download_messages(capture),
            (std::vector<std::string>{"downloading model weights", "downloading tokenizer"}));
}

}  // namespace
}  // namespace kel::inference
