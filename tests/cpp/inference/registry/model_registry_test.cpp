/*
 * Loads the unified registry, which is the built-in catalogue merged with the user's models.json,
 * and checks what is in it, which models count as available and how they are found, filtered and
 * summarised. The tests prepare files and environment settings in a sandboxed home first and load
 * afterwards, since availability is a flag on the loaded entries. Later tests cover where
 * models.json lies and how an entry is added to it without losing what it held.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/atomic_file.h"
#include "core/trace.h"
#include "inference/registry/model_registry.h"
#include "inference/registry/models_json.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using formats::ModelSchema;
using testing::SandboxHome;
namespace fs = std::filesystem;

// Reports an unknown id as a test failure and returns false, so a mistyped id cannot pass
// unnoticed in an EXPECT_FALSE.
bool available(const UnifiedRegistry& r, std::string_view id) {
  const ModelSchema* s = get_model_by_id(r, id);
  EXPECT_NE(s, nullptr) << id;
  return s != nullptr && s->available;
}

// The arguments are pasted into the JSON without escaping, and tags has to be a complete JSON
// array.
std::string mlx_schema(std::string_view id, std::string_view name, std::string_view repo,
                       std::string_view tags = "[]") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","provider":"p","family":"f","capabilities":["generate"],"context_length":8,"tags":)" +
         std::string(tags) + R"(,"source":{"type":"mlx","hf_repo":")" + std::string(repo) +
         R"("}})";
}

// Has no capabilities, so entries made with it do not change the counts in capability lookups.
std::string local_schema(std::string_view id, std::string_view name) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","provider":"p","family":"f","capabilities":[],"context_length":8,)"
         R"("source":{"type":"local","hf_repo":"r","hf_filename":"f","tokenizer_repo":"t"}})";
}

class RegistryTest : public ::testing::Test {
 protected:
  // Reads everything again on each call, so a test can change files and then see the effect.
  UnifiedRegistry load() const { return load_unified_registry(home.models_dir()); }
  void write_models_json(const std::string& text) const {
    SandboxHome::write(home.path() / ".kel" / "models.json", text);
  }
  SandboxHome home;
};

TEST_F(RegistryTest, WithoutModelsJsonHoldsTheCatalogueAlone) {
  const UnifiedRegistry r = load();
  EXPECT_EQ(r.registry_path, home.path() / ".kel" / "models.json");
  EXPECT_EQ(r.entries.size(), 39u);
  EXPECT_FALSE(r.load_error);
  // An empty list in the file adds nothing and removes nothing from the catalogue.
  write_models_json("[]");
  EXPECT_EQ(load().entries.size(), 39u);
}

struct AvailabilityCase {
  const char* id;
  std::function<void(SandboxHome&)> make_available;
};

// Every case is checked before and after its one change, which proves that this change made the
// difference. The Anthropic key is set to an empty string and still counts, so being set is
// enough. The vllm-mlx entry has an endpoint of its own, yet it stays unavailable until
// VLLM_MLX_ENDPOINT is set.
TEST_F(RegistryTest, AvailabilityFollowsFilesAndSettings) {
  const AvailabilityCase cases[] = {
      {"qwen/qwen3-0.6b:q8_0",
       [](SandboxHome& h) { SandboxHome::write(h.models_dir() / "Qwen3-0.6B" / "model.gguf"); }},
      {"mlx/qwen3-4b:4bit",
       [](SandboxHome& h) { SandboxHome::write(h.models_dir() / "Qwen3-4B-MLX" / "config.json"); }},
      {"anthropic/claude-opus-4-6:latest", [](SandboxHome& h) { h.set("ANTHROPIC_API_KEY", ""); }},
      {"google/gemini-2.5-flash:latest", [](SandboxHome& h) { h.set("GOOGLE_API_KEY", "k"); }},
      {"vllm-mlx/gemma-4-e2b-it", [](SandboxHome& h) { h.set("VLLM_MLX_ENDPOINT", "http://x"); }},
      {"elevenlabs/scribe-v1:latest", [](SandboxHome& h) { h.set("ELEVENLABS_API_KEY", "k"); }},
      {"mlx/kokoro-82m:6bit",
       [](SandboxHome& h) {
         SandboxHome::write(h.path() / ".kel" / "speech-runtime" / "bin" /
                            "mlx_audio.tts.generate");
       }},
      {"mlx/parakeet-tdt-0.6b-v3:default",
       [](SandboxHome& h) {
         h.set("KEL_SPEECH_RUNTIME_DIR", (h.path() / "rt").string());
         SandboxHome::write(h.path() / "rt" / "bin" / "mlx_audio.stt.generate");
       }},
  };
  for (const AvailabilityCase& c : cases) {
    // A new home for each case keeps the files of one case out of the next.
    SandboxHome fresh;
    EXPECT_FALSE(available(load_unified_registry(fresh.models_dir()), c.id)) << c.id;
    c.make_available(fresh);
    EXPECT_TRUE(available(load_unified_registry(fresh.models_dir()), c.id)) << c.id;
  }
}

TEST_F(RegistryTest, NearMissesLeaveModelsUnavailable) {
  fs::create_directories(home.models_dir() / "Qwen3-0.6B");  // the directory without its weights
  SandboxHome::write(home.models_dir() / "Kokoro-82M-6bit" /
                     "config.json");         // speech models need the runtime
  home.set("KEL_SPEECH_RUNTIME_DIR", "  ");  // blank: the default runtime directory, which is empty
  home.set("KEL_TEST_KEY", "k");
  // The first entry names a missing main key and a set one in api_key_envs. The second has a NUL
  // character inside its variable name: handed to getenv as a C string, it would end at the NUL
  // and find KEL_TEST_KEY, which is set. The third carries the tag Speech with a capital.
  write_models_json(
      "[" +
      std::string(
          R"({"id":"r","name":"R","provider":"p","family":"f","capabilities":[],)"
          R"("context_length":8,"source":{"type":"remote_api","endpoint":"e",)"
          R"("api_key_env":"MISSING_KEY","api_key_envs":["KEL_TEST_KEY"],"protocol":"google"}})") +
      "," +
      R"({"id":"nul","name":"N","provider":"p","family":"f","capabilities":[],)"
      R"("context_length":8,"source":{"type":"remote_api","endpoint":"e",)"
      R"("api_key_env":"KEL_TEST_KEY\u0000X","protocol":"google"}})" +
      "," + mlx_schema("s", "S", "o/s", R"(["Speech"])") + "]");
  // Enough for an ordinary MLX model, whereas the Kokoro model above has the same file and stays
  // unavailable for want of the speech runtime.
  SandboxHome::write(home.models_dir() / "S" / "config.json");
  const UnifiedRegistry r = load();
  EXPECT_FALSE(available(r, "qwen/qwen3-0.6b:q8_0"));
  EXPECT_FALSE(available(r, "mlx/kokoro-82m:6bit"));
  EXPECT_FALSE(available(r, "r"));    // a key only in api_key_envs does not count
  EXPECT_FALSE(available(r, "nul"));  // not KEL_TEST_KEY
  EXPECT_TRUE(available(r, "s"));     // "Speech" is not the "speech" tag
}

TEST_F(RegistryTest, HuggingFaceSnapshotCountsOnlyForEntriesFromTheFile) {
  // The folder name is the repository mlx-community/Qwen3-8B-4bit with its slash turned into two
  // dashes. The models directory stays empty, so the cache is the one place where weights can be
  // found.
  const fs::path repo =
      home.path() / ".cache" / "huggingface" / "hub" / "models--mlx-community--Qwen3-8B-4bit";
  SandboxHome::write(repo / "snapshots" / "abc" / "config.json");
  write_models_json(
      "[" + mlx_schema("mine/qwen3-8b", "My-Qwen3-8B", "mlx-community/Qwen3-8B-4bit") + "]");
  const UnifiedRegistry r = load();
  EXPECT_FALSE(available(r, "mlx/qwen3-8b:4bit"));
  EXPECT_TRUE(available(r, "mine/qwen3-8b"));
}

// Available exactly when a pull would use the cached snapshot instead of downloading it.
TEST_F(RegistryTest, ACachedMlxSnapshotCountsOnlyWhenItHoldsItsConfig) {
  // In the last case refs/main contains new, which has weights but no config. The older snapshot
  // does have one, but it is not taken in its place.
  const struct {
    const char* what;
    std::vector<std::string> files;  // under the repository's cache folder
    bool available;
  } cases[] = {
      {"a complete snapshot",
       {"snapshots/abc/config.json", "snapshots/abc/model.safetensors"},
       true},
      {"weights without config (a partial download)", {"snapshots/abc/model.safetensors"}, false},
      {"refs/main names a snapshot without config",
       {"refs/main", "snapshots/old/config.json", "snapshots/new/model.safetensors"},
       false},
  };
  write_models_json("[" + mlx_schema("mine/m", "Mine", "org/m") + "]");
  for (const auto& c : cases) {
    const fs::path repo = home.path() / ".cache" / "huggingface" / "hub" / "models--org--m";
    // Clears the previous case. Otherwise the config.json of the first case would still lie in
    // snapshots/abc and make the partial download of the second look complete.
    fs::remove_all(repo);
    for (const std::string& file : c.files)
      SandboxHome::write(repo / file, file == "refs/main" ? "new" : "");
    EXPECT_EQ(available(load(), "mine/m"), c.available) << c.what;
  }
}

TEST_F(RegistryTest, FileEntriesReplaceByIdAndAllOrNothing) {
  // The first entry takes the place of a catalogue entry, the second is new, and the third
  // replaces the second. That gives 39 + 1 = 40 entries, with B as the survivor for the id new.
  write_models_json("[" + local_schema("qwen/qwen3-0.6b:q8_0", "first") + "," +
                    local_schema("new", "A") + "," + local_schema("new", "B") + "]");
  SandboxHome::write(home.models_dir() / "B" / "model.gguf");  // a model directory is its name
  // Declared outside the block so that the registry outlives the trace capture, which has to be
  // active while load() runs.
  std::optional<UnifiedRegistry> loaded;
  {
    core::ScopedTraceCapture capture;
    loaded = load();
    std::vector<std::vector<core::TraceField>> registered;
    for (const auto& e : capture.events()) {
      // Applies to every captured event, so a warning or an event from another target during a
      // good load fails the test too.
      EXPECT_EQ(e.target, "kel_inference::registry") << e.message;
      EXPECT_EQ(e.level, core::TraceLevel::info) << e.message;
      if (e.message == "registered model") registered.push_back(e.fields);
    }
    using F = core::TraceField;
    // Events follow the order of the file, and A gets one although B replaces it straight
    // afterwards. Only B has weights on disk, hence the single true.
    EXPECT_EQ(registered,
              (std::vector<std::vector<F>>{
                  {{"id", std::string("qwen/qwen3-0.6b:q8_0")},
                   {"name", std::string("first")},
                   {"available", false}},
                  {{"id", std::string("new")}, {"name", std::string("A")}, {"available", false}},
                  {{"id", std::string("new")}, {"name", std::string("B")}, {"available", true}},
              }))
        << "one event per file entry, catalogue entries none";
  }
  UnifiedRegistry& r = *loaded;
  EXPECT_EQ(r.entries.size(), 40u);
  EXPECT_EQ(get_model_by_id(r, "qwen/qwen3-0.6b:q8_0")->name, "first");
  EXPECT_EQ(get_model_by_id(r, "new")->name, "B");

  const std::string file = (home.path() / ".kel" / "models.json").string();
  // Two of these texts begin with a valid entry. The count of 39 below shows that it is not kept
  // once something after it is wrong.
  const std::string bad_cases[] = {
      "[" + local_schema("new", "A") + R"(,{"id":"x"}])",
      "[" + local_schema("new", "A") + "] x",
      R"({"not":"an array"})",
  };
  for (const std::string& text : bad_cases) {
    write_models_json(text);
    r = load();
    EXPECT_EQ(r.entries.size(), 39u) << text;
    // An ASSERT, because the next line dereferences the message.
    ASSERT_TRUE(r.load_error) << text;
    EXPECT_TRUE(r.load_error->starts_with("inference failed: parse models.json: " + file + ": "))
        << *r.load_error;
  }
  // The byte 0xFF never occurs in valid UTF-8. This is reported as a read error, before any JSON
  // is parsed, so the message differs from the ones above.
  write_models_json("[\xff]");
  EXPECT_EQ(load().load_error,
            "io error: cannot read " + file + ": stream did not contain valid UTF-8");
}

TEST_F(RegistryTest, ModelNamesThatAreNotOnePathComponentHaveNoModelDirectory) {
  // Joined to the models directory, ../escape would reach this file, while the names "." and ""
  // would both lead to the model.gguf placed directly in the models directory. Each bad name
  // therefore has real weights waiting for it, and the result is false because the name is
  // refused.
  SandboxHome::write(home.path() / ".kel" / "escape" / "model.gguf");
  SandboxHome::write(home.models_dir() / "model.gguf");
  write_models_json("[" + local_schema("up", "../escape") + "," + local_schema("dot", ".") + "," +
                    local_schema("empty", "") + "]");
  const UnifiedRegistry r = load();
  EXPECT_FALSE(available(r, "up"));
  EXPECT_FALSE(available(r, "dot"));
  EXPECT_FALSE(available(r, "empty"));
}

TEST_F(RegistryTest, LookupsByIdNameCapabilityAndSortedOrder) {
  write_models_json("[" + local_schema("Zeta", "zeta-model") + "]");
  const UnifiedRegistry r = load();
  // Names match in any ASCII case but otherwise exactly, so the trailing space fails. Ids are
  // compared with their case, so QWEN/ finds nothing.
  ASSERT_NE(find_model_by_name(r, "QWEN3-0.6B"), nullptr);
  EXPECT_EQ(find_model_by_name(r, "QWEN3-0.6B")->id, "qwen/qwen3-0.6b:q8_0");
  EXPECT_EQ(find_model_by_name(r, "Qwen3-0.6B "), nullptr);
  EXPECT_EQ(get_model_by_id(r, "QWEN/qwen3-0.6b:q8_0"), nullptr);
  EXPECT_EQ(find_models_with_capability(r, formats::ModelCapability::rerank).size(), 2u);
  EXPECT_EQ(find_models_with_capability(r, formats::ModelCapability::vision).size(), 16u);
  // Sorting is by id. The added Zeta entry is there to tell byte order from alphabetical order,
  // since Z is 0x5A and a is 0x61.
  const SchemaRefs sorted = sorted_registry_entries(r);
  ASSERT_EQ(sorted.size(), 40u);
  EXPECT_EQ(sorted.front()->id, "Zeta");  // bytes: capitals sort first
  EXPECT_EQ(sorted[1]->id, "anthropic/claude-haiku-4-5:latest");
  EXPECT_EQ(sorted.back()->id, "vllm-mlx/qwen2.5-vl-3b:4bit");
}

TEST_F(RegistryTest, FilterLimitsPassModelsThatLackTheFigure) {
  // Without the key, available_only would leave no openai model to count.
  home.set("OPENAI_API_KEY", "k");
  const UnifiedRegistry r = load();
  ModelFilter cheap;
  // o4-mini costs 1.1 for input and 4.4 for output and is not among the two models named below, so
  // an input price under the limit is not enough.
  cheap.max_cost_per_mtok = 2.0;
  cheap.provider = "openai";
  cheap.available_only = true;
  EXPECT_EQ(collect_models_matching_filter(r, cheap).size(), 2u);  // gpt-5.4-mini, gpt-4.1-mini
  ModelFilter small;
  // All the conditions of a filter have to hold together: at most 700 MB, local, and tagged mlx.
  small.max_size_mb = 700;
  small.local_only = true;
  small.tags = {"mlx"};
  EXPECT_EQ(collect_models_matching_filter(r, small).size(),
            4u);  // two Qwen3 and two Kokoro models
}

TEST_F(RegistryTest, SummariesOfEntries) {
  const UnifiedRegistry r = load();
  // The summary always has a number for size_mb, with 0 for this remote model, where the full
  // schema can hold null.
  EXPECT_EQ(
      json::write_compact(model_summary_from_schema(*get_model_by_id(r, "openai/o3:latest"))),
      R"({"id":"openai/o3:latest","name":"o3","provider":"openai","capabilities":["generate","code","reasoning",)"
      R"("tool_use","multi_tool_call","vision"],"param_count":"","size_mb":0,"context_length":200000,)"
      R"("available":false,"is_local":false})");
  // A vllm_mlx source counts as local although it is reached through an endpoint.
  EXPECT_TRUE(model_summary_from_schema(*get_model_by_id(r, "vllm-mlx/gemma-4-e2b-it")).is_local);
  EXPECT_EQ(model_summary_from_schema(*get_model_by_id(r, "mlx/qwen3-4b:4bit")).size_mb, 2400u);
}

TEST(RegistryPath, BesideTheModelsDirectory) {
  // With a trailing slash, parent_path() would give the models directory itself and put the file
  // inside it. The root has no parent and keeps the file directly under it, and an empty path
  // gives a relative file name.
  const std::pair<const char*, const char*> cases[] = {
      {"/h/.kel/models", "/h/.kel/models.json"},
      {"/h/.kel/models/", "/h/.kel/models.json"},
      {"models", "models.json"},
      {"/", "/models.json"},
      {"", "models.json"},
  };
  for (const auto& [dir, expected] : cases)
    EXPECT_EQ(registry_path_for(dir).string(), expected) << dir;
}

TEST_F(RegistryTest, AddingToModelsJsonNeverDropsWhatTheFileHeld) {
  const fs::path file = home.path() / ".kel" / "models.json";
  auto a = formats::parse_model_schema_json(local_schema("a", "A"));
  auto a2 = formats::parse_model_schema_json(local_schema("a", "A2"));
  auto b = formats::parse_model_schema_json(local_schema("b", "B"));
  // All three have to parse before they are dereferenced below.
  ASSERT_TRUE(a && a2 && b);
  ASSERT_TRUE(add_model_to_models_json(file, *a));
  ASSERT_TRUE(add_model_to_models_json(file, *b));
  // Has the same id as the first entry. The old one is removed and the new one goes to the end, so
  // a, b, a2 leaves B and then A2.
  ASSERT_TRUE(add_model_to_models_json(file, *a2));
  auto held = read_models_json(file);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].name, "B");
  EXPECT_EQ((*held)[1].name, "A2");

  // A file that cannot be parsed may still hold entries the user wants back, so adding to it is
  // refused and its text must stay exactly as it was.
  write_models_json("[{\"id\": broken");
  auto refused = add_model_to_models_json(file, *b);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "models.json left unchanged: inference failed: parse models.json: "))
      << refused.error();
  EXPECT_EQ(*read_file_if_exists(file).value(), "[{\"id\": broken");
}

}  // namespace
}  // namespace kel::inference
