/*
 * Holds the built-in model catalogue to a table of expected ids and names, then to rules that span
 * entries, then to the full JSON of six chosen entries. The table fixes order as well as content,
 * so adding, removing or moving a model means changing it together with the counts of 39 and the
 * entry numbers used further down. The last test sends the whole catalogue through the models.json
 * writer and parser and expects the same text back. The tests share no state beyond the constant
 * table, and each asks for the catalogue afresh.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/ascii.h"
#include "formats/model_schema.h"
#include "inference/registry/builtin_catalogue.h"

namespace kel::inference {
namespace {

using formats::ModelSchema;

// The position in this table is the position in the catalogue. Ids have the form
// provider/model:variant, except for the three gemma-4 ids, which carry no variant. Where one
// model is offered in several forms the names differ too, such as Qwen3-0.6B and Qwen3-0.6B-MLX,
// because lookups by name need a single answer.
const std::pair<const char*, const char*> kIdsAndNames[] = {
    {"qwen/qwen3-embedding-0.6b:q8_0", "Qwen3-Embedding-0.6B"},
    {"qwen/qwen3-reranker-0.6b:q8_0", "Qwen3-Reranker-0.6B"},
    {"qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B"},
    {"qwen/qwen3-1.7b:q8_0", "Qwen3-1.7B"},
    {"qwen/qwen3-4b:q4_k_m", "Qwen3-4B"},
    {"qwen/qwen3-8b:q4_k_m", "Qwen3-8B"},
    {"qwen/qwen3-30b-a3b:q4_k_m", "Qwen3-30B-A3B"},
    {"mlx/qwen3-embedding-0.6b:mxfp8", "Qwen3-Embedding-0.6B-MLX"},
    {"mlx/qwen3-reranker-0.6b:bf16", "Qwen3-Reranker-0.6B-MLX"},
    {"mlx/qwen3-0.6b:6bit", "Qwen3-0.6B-MLX"},
    {"mlx/qwen3-1.7b:3bit", "Qwen3-1.7B-MLX"},
    {"mlx/qwen3-4b:4bit", "Qwen3-4B-MLX"},
    {"mlx/qwen3-8b:4bit", "Qwen3-8B-MLX"},
    {"mlx/qwen3-30b-a3b:4bit", "Qwen3-30B-A3B-MLX"},
    {"mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-MLX"},
    {"mlx/qwen2.5-vl-7b:4bit", "Qwen2.5-VL-7B-MLX"},
    {"vllm-mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-vLLM"},
    {"vllm-mlx/gemma-4-e2b-it", "gemma-4-E2B-it"},
    {"vllm-mlx/gemma-4-e4b-it", "gemma-4-E4B-it"},
    {"vllm-mlx/gemma-4-26b-a4b-it", "gemma-4-26B-A4B-it"},
    {"mlx/parakeet-tdt-0.6b-v3:default", "Parakeet-TDT-0.6B-v3-MLX"},
    {"mlx/kokoro-82m:6bit", "Kokoro-82M-6bit"},
    {"mlx/kokoro-82m:bf16", "Kokoro-82M-bf16"},
    {"mlx/qwen3-tts-1.7b:5bit", "Qwen3-TTS-12Hz-1.7B-Base-5bit"},
    {"elevenlabs/scribe-v1:latest", "scribe_v1"},
    {"elevenlabs/eleven-flash-v2.5:latest", "eleven_flash_v2_5"},
    {"anthropic/claude-opus-4-6:latest", "claude-opus-4-6"},
    {"anthropic/claude-sonnet-4-6:latest", "claude-sonnet-4-6"},
    {"anthropic/claude-haiku-4-5:latest", "claude-haiku-4-5"},
    {"openai/gpt-5.4:latest", "gpt-5.4"},
    {"openai/gpt-5.4-mini:latest", "gpt-5.4-mini"},
    {"openai/o3:latest", "o3"},
    {"openai/o4-mini:latest", "o4-mini"},
    {"openai/gpt-5.3-codex:latest", "gpt-5.3-codex"},
    {"openai/gpt-4.1-mini:latest", "gpt-4.1-mini"},
    {"google/gemini-2.5-pro:latest", "gemini-2.5-pro"},
    {"google/gemini-2.5-flash:latest", "gemini-2.5-flash"},
    {"mlx/flux-1-lite-8b:q4", "Flux-1.lite-8B-MLX-Q4"},
    {"mlx/ltx-2.3:q4", "ltx-2.3-mlx-q4"},
};

TEST(BuiltinCatalogue, ThirtyNineEntriesInOrder) {
  const auto catalogue = builtin_model_catalogue();
  // The sizes have to agree before the loop starts, since it indexes both sequences with the same
  // i. With a longer catalogue it would read past the end of the table.
  ASSERT_EQ(catalogue.size(), std::size(kIdsAndNames));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // The failure text counts from 1, so a mismatch at i = 6 is reported as entry 7, the same
    // numbering the whole-entry cases use.
    EXPECT_EQ(catalogue[i].id, kIdsAndNames[i].first) << "entry " << i + 1;
    EXPECT_EQ(catalogue[i].name, kIdsAndNames[i].second) << "entry " << i + 1;
  }
}

// Rules that no single entry can show, or that hold across the whole list. A new catalogue entry
// has to satisfy them all, or this test names its id.
TEST(BuiltinCatalogue, CrossEntryRules) {
  std::set<std::string> ids;
  // Names are folded to lower case before they are collected because the registry finds models by
  // name without regard to ASCII case. Two names that differ in case alone would be ambiguous
  // there, and here they collapse into one element.
  std::set<std::string> folded_names;
  for (const ModelSchema& s : builtin_model_catalogue()) {
    ids.insert(s.id);
    folded_names.insert(core::ascii_lowered(s.name));
    // This one is an ASSERT because front() on an empty list is undefined behaviour. The builtin
    // tag has to come first, not merely be present.
    ASSERT_FALSE(s.tags.empty());
    EXPECT_EQ(s.tags.front(), "builtin") << s.id;
    EXPECT_FALSE(s.performance.latency_p99_ms) << s.id;
    // The catalogue itself claims nothing about availability. The flag turns true when the
    // registry is loaded and finds the files, keys or runtime that a model needs.
    EXPECT_FALSE(s.available) << s.id;
    // Compares two booleans, so it checks both directions: o3 and o4-mini must list supported
    // parameters, and every other entry must leave the list empty.
    EXPECT_EQ(s.supported_params.empty(),
              s.id != "openai/o3:latest" && s.id != "openai/o4-mini:latest")
        << s.id;
  }
  // A set drops duplicates, so one repeated id or folded name would give 38 here.
  EXPECT_EQ(ids.size(), 39u);
  EXPECT_EQ(folded_names.size(), 39u);
}

// A few entries written whole: the figures, sources and list orders the
// tables give, in the exact form `models.json` stores.
TEST(BuiltinCatalogue, RepresentativeEntriesAsWritten) {
  const auto catalogue = builtin_model_catalogue();
  // The number in each case counts from 1, so 7 means catalogue[6]. The texts use the raw string
  // delimiter j because entry 7 contains a bracket followed directly by a quote, in "30B (3B
  // active)", which would end a plain raw string early. The comparison is on exact text: key order
  // matters, absent figures are written as null and not left out, and rates and prices keep a
  // fraction (35.0, 5.0) while sizes are whole numbers (17000).
  const std::pair<std::size_t, std::string> cases[] = {
      {7,
       R"j({"id":"qwen/qwen3-30b-a3b:q4_k_m","name":"Qwen3-30B-A3B","provider":"qwen","family":"qwen3","version":"1.0",)j"
       R"j("capabilities":["generate","code","reasoning","summarize","tool_use","multi_tool_call"],"context_length":131072,)j"
       R"j("param_count":"30B (3B active)","quantization":"Q4_K_M","performance":{"latency_p50_ms":null,)j"
       R"j("latency_p99_ms":null,"tokens_per_second":35.0},"cost":{"input_per_mtok":null,"output_per_mtok":null,)j"
       R"j("size_mb":17000,"ram_mb":17000},"source":{"type":"local","hf_repo":"Qwen/Qwen3-30B-A3B-GGUF",)j"
       R"j("hf_filename":"Qwen3-30B-A3B-Q4_K_M.gguf","tokenizer_repo":"Qwen/Qwen3-30B-A3B"},)j"
       R"j("tags":["builtin","moe","reasoning"],"supported_params":[]})j"},
      {18,
       R"j({"id":"vllm-mlx/gemma-4-e2b-it","name":"gemma-4-E2B-it","provider":"google","family":"gemma-4","version":"1.0",)j"
       R"j("capabilities":["generate","tool_use","vision","video_understanding","audio_understanding","reasoning"],)j"
       R"j("context_length":131072,"param_count":"2B","quantization":null,"performance":{"latency_p50_ms":null,)j"
       R"j("latency_p99_ms":null,"tokens_per_second":null},"cost":{"input_per_mtok":null,"output_per_mtok":null,)j"
       R"j("size_mb":2000,"ram_mb":2000},"source":{"type":"vllm_mlx","endpoint":"http://127.0.0.1:8000",)j"
       R"j("model_name":"google/gemma-4-E2B-it"},"tags":["builtin","vllm-mlx","local","multimodal"],"supported_params":[]})j"},
      {25,
       R"j({"id":"elevenlabs/scribe-v1:latest","name":"scribe_v1","provider":"elevenlabs","family":"scribe","version":"latest",)j"
       R"j("capabilities":["speech_to_text"],"context_length":0,"param_count":"","quantization":null,)j"
       R"j("performance":{"latency_p50_ms":700,"latency_p99_ms":null,"tokens_per_second":null},)j"
       R"j("cost":{"input_per_mtok":null,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)j"
       R"j("source":{"type":"proprietary","provider":"elevenlabs","endpoint":"https://api.elevenlabs.io",)j"
       R"j("auth":{"type":"api_key_env","env_var":"ELEVENLABS_API_KEY"},"protocol":{"chat_path":"/chat",)j"
       R"j("content_type":"application/json","streaming":false,"extra_headers":{}}},)j"
       R"j("tags":["builtin","speech","stt","remote"],"supported_params":[]})j"},
      {27,
       R"j({"id":"anthropic/claude-opus-4-6:latest","name":"claude-opus-4-6","provider":"anthropic","family":"claude-4",)j"
       R"j("version":"latest","capabilities":["generate","code","reasoning","tool_use","multi_tool_call","summarize","vision"],)j"
       R"j("context_length":1000000,"param_count":"","quantization":null,"performance":{"latency_p50_ms":3000,)j"
       R"j("latency_p99_ms":null,"tokens_per_second":null},"cost":{"input_per_mtok":5.0,"output_per_mtok":25.0,)j"
       R"j("size_mb":null,"ram_mb":null},"source":{"type":"remote_api","endpoint":"https://api.anthropic.com/v1/messages",)j"
       R"j("api_key_env":"ANTHROPIC_API_KEY","api_key_envs":[],"api_version":"2023-06-01","protocol":"anthropic"},)j"
       R"j("tags":["builtin","frontier"],"supported_params":[]})j"},
      {33,
       R"j({"id":"openai/o4-mini:latest","name":"o4-mini","provider":"openai","family":"o-series","version":"latest",)j"
       R"j("capabilities":["generate","code","reasoning","tool_use","vision"],"context_length":200000,"param_count":"",)j"
       R"j("quantization":null,"performance":{"latency_p50_ms":2500,"latency_p99_ms":null,"tokens_per_second":null},)j"
       R"j("cost":{"input_per_mtok":1.1,"output_per_mtok":4.4,"size_mb":null,"ram_mb":null},)j"
       R"j("source":{"type":"remote_api","endpoint":"https://api.openai.com","api_key_env":"OPENAI_API_KEY",)j"
       R"j("api_key_envs":[],"api_version":null,"protocol":"open_ai_responses"},"tags":["builtin","reasoning","cheap"],)j"
       R"j("supported_params":["max_tokens","stop_sequences"]})j"},
      {39,
       R"j({"id":"mlx/ltx-2.3:q4","name":"ltx-2.3-mlx-q4","provider":"vidlab","family":"ltx-2.3","version":"4bit",)j"
       R"j("capabilities":["video_generation"],"context_length":0,"param_count":"22B","quantization":"4bit",)j"
       R"j("performance":{"latency_p50_ms":45000,"latency_p99_ms":null,"tokens_per_second":null},)j"
       R"j("cost":{"input_per_mtok":null,"output_per_mtok":null,"size_mb":40800,"ram_mb":40800},)j"
       R"j("source":{"type":"mlx","hf_repo":"vidlab/ltx-2.3-mlx-q4","hf_weight_file":null},)j"
       R"j("tags":["builtin","mlx","video"],"supported_params":[]})j"},
  };
  // The cases cover six different source types or protocols between them, so a change to how one
  // kind of source is written shows up in its own entry.
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(json::write_compact(catalogue[number - 1]), expected) << "entry " << number;
  }
}

// Guards against a field that is written but not read, or read into a different value. Such a
// field would change a user's models.json the first time the file was loaded and saved again.
TEST(BuiltinCatalogue, WrittenAsModelsJsonReadsBackIdentically) {
  const auto catalogue = builtin_model_catalogue();
  const std::string text = formats::write_model_schema_list_json(catalogue);
  auto back = formats::parse_model_schema_list_json(text);
  // Stops here on a parse failure, with the parser's own message, because the lines below
  // dereference the result.
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Entries are compared through their compact JSON, which narrows a failure to one entry. A
    // field that the writer leaves out would not be noticed by this comparison.
    EXPECT_EQ(json::write_compact((*back)[i]), json::write_compact(catalogue[i]));
  }
  // Writing the parsed list again must reproduce the first text byte for byte, so the list form is
  // stable as well as the single entries.
  EXPECT_EQ(formats::write_model_schema_list_json(*back), text);
}

}  // namespace
}  // namespace kel::inference
