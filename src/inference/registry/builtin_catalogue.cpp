/*
 * Fills a vector with hard-coded model descriptions. Each add_ function appends one group, and
 * entry() joins an Identity, a capability list, tags, a Figures value and a source into one
 * ModelSchema. Small helpers build the figures and sources, so endpoints and key variable names
 * are written once. API keys appear only as the names of environment variables, not as values. The
 * shared capability lists are vectors built during static initialization, so
 * builtin_model_catalogue() must not be called from another file's static initializer, which may
 * run before they exist.
 */
#include "inference/registry/builtin_catalogue.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::ModelSchema;
using formats::ModelSource;
using C = formats::ModelCapability;
using Capabilities = std::vector<ModelCapability>;
using Tags = std::vector<std::string>;

// Shared by all entries made with vllm_mlx(); changing the port here moves every one of them.
constexpr const char* kVllmMlxEndpoint = "http://127.0.0.1:8000";
constexpr const char* kElevenLabsApi = "https://api.elevenlabs.io";
// This endpoint includes the request path, while the OpenAI and Gemini ones stop at the host. Keep
// that difference when editing, because the endpoint is passed on unchanged together with its
// protocol.
constexpr const char* kAnthropicMessages = "https://api.anthropic.com/v1/messages";
constexpr const char* kOpenAiApi = "https://api.openai.com";
constexpr const char* kGeminiApi = "https://generativelanguage.googleapis.com";

// The descriptive part of an entry, filled by position. Seven neighbouring fields have the same
// pointer type, so two swapped strings still compile; check the order when adding a model. The
// entries pass string literals, whose storage lasts for the whole program.
struct Identity {
  const char* id;
  const char* name;
  const char* provider;
  const char* family;
  const char* version;
  const char* param_count;
  const char* quantization;  // nullptr: none
  std::uint64_t context_length;
};

// The measured and priced part of an entry. Whatever a helper doesn't name stays nullopt, which
// keeps "unknown" distinct from a real zero. The designated initializers below must follow the
// declaration order, so moving a field here can stop them compiling.
struct Figures {
  std::optional<std::uint64_t> latency_p50_ms = std::nullopt;
  std::optional<double> tokens_per_second = std::nullopt;
  std::optional<double> input_per_mtok = std::nullopt;
  std::optional<double> output_per_mtok = std::nullopt;
  std::optional<std::uint64_t> size_mb = std::nullopt;
  std::optional<std::uint64_t> ram_mb = std::nullopt;
};

// A machine-local model: its size and memory are the same figure.
Figures on_machine(std::uint64_t mb, std::optional<double> tokens_per_second = std::nullopt) {
  // on_machine(650, 100.0) sets size and memory to 650 and speed to 100. Without the second
  // argument the speed stays unset, as for the embedding and reranking models. Latency and prices
  // are unset either way.
  return {.tokens_per_second = tokens_per_second, .size_mb = mb, .ram_mb = mb};
}

// For hosted models: size, memory and speed stay unset. Input price comes before output price, and
// both are plain doubles, so swapped arguments would go unnoticed by the compiler.
Figures priced(std::uint64_t latency_p50_ms, double input, double output) {
  return {.latency_p50_ms = latency_p50_ms, .input_per_mtok = input, .output_per_mtok = output};
}

// The single place where a ModelSchema is assembled. Fields it doesn't assign, such as
// supported_params, keep their defaults unless the caller changes them afterwards.
ModelSchema entry(const Identity& who, Capabilities capabilities, const Tags& tags,
                  const Figures& figures, ModelSource source) {
  ModelSchema s;
  s.id = who.id;
  s.name = who.name;
  s.provider = who.provider;
  s.family = who.family;
  s.version = who.version;
  // The list was taken by value, so moving it empties only this call's copy and leaves shared
  // constants such as kChat intact for the next entry.
  s.capabilities = std::move(capabilities);
  s.context_length = who.context_length;
  s.param_count = who.param_count;
  // Quantization is the only pointer that may be null. The others are assigned without a check, so
  // an entry must always supply a string for them.
  if (who.quantization != nullptr) s.quantization = who.quantization;
  s.performance.latency_p50_ms = figures.latency_p50_ms;
  s.performance.tokens_per_second = figures.tokens_per_second;
  // Filled by position in the order input price, output price, size, memory. All four come from
  // Figures, where the types differ only between prices and sizes, so a swap within either pair
  // would compile.
  s.cost = {figures.input_per_mtok, figures.output_per_mtok, figures.size_mb, figures.ram_mb};
  s.source = std::move(source);
  // "builtin" always comes first, followed by the entry's own tags in their given order: {"mlx",
  // "fast"} becomes builtin, mlx, fast. An empty list leaves just "builtin", so entries needn't
  // repeat it.
  s.tags = {"builtin"};
  s.tags.insert(s.tags.end(), tags.begin(), tags.end());
  return s;
}

// The weights and the tokenizer come from different repositories. In the entries below the
// tokenizer repository is the weights repository's name without its "-GGUF" ending, but it is
// passed explicitly and not derived, so both must be updated together.
ModelSource gguf(const char* repo, const char* file, const char* tokenizer_repo) {
  return formats::LocalSource{repo, file, tokenizer_repo};
}
// Needs only a repository name, unlike gguf(), which also names a file and a tokenizer repository.
ModelSource mlx(const char* repo) {
  return formats::MlxSource{repo, std::nullopt};
}
// The model name is paired with the shared local endpoint, so entries differ only in the name they
// ask that server for.
ModelSource vllm_mlx(const char* model_name) {
  return formats::VllmMlxSource{kVllmMlxEndpoint, model_name};
}
// Speech models from this provider use a proprietary source and not remote(). The key is given as
// a variable name wrapped in ApiKeyEnv, and the protocol settings are the defaults supplied by
// formats.
ModelSource elevenlabs() {
  return formats::ProprietarySource{"elevenlabs", kElevenLabsApi,
                                    formats::ApiKeyEnv{"ELEVENLABS_API_KEY"},
                                    formats::default_proprietary_protocol()};
}
// Common base of the three provider helpers below. key_env is the name of the variable that holds
// the key, so never pass a key itself: it would end up in the catalogue.
ModelSource remote(const char* endpoint, const char* key_env,
                   std::optional<std::string> api_version, formats::RemoteProtocol protocol) {
  return formats::RemoteApiSource{endpoint, key_env, {}, std::move(api_version), protocol};
}
// The only provider helper that passes an API version; openai() and google() pass nullopt.
ModelSource anthropic() {
  return remote(kAnthropicMessages, "ANTHROPIC_API_KEY", "2023-06-01",
                formats::RemoteProtocol::anthropic);
}
// Every OpenAI entry goes through here, so they all use the responses protocol. A model needing
// another protocol needs its own remote() call.
ModelSource openai() {
  return remote(kOpenAiApi, "OPENAI_API_KEY", std::nullopt,
                formats::RemoteProtocol::open_ai_responses);
}
ModelSource google() {
  return remote(kGeminiApi, "GOOGLE_API_KEY", std::nullopt, formats::RemoteProtocol::google);
}

const Capabilities kFastChat = {C::generate, C::classify, C::reasoning};
const Capabilities kChat = {C::generate, C::code, C::reasoning};
// Extends kChat with single and multiple tool calls. It is used by the 4B models and also by a
// hosted coding model.
const Capabilities kCodeChat = {C::generate, C::code, C::reasoning, C::tool_use,
                                C::multi_tool_call};
// Same as kCodeChat plus summarize.
const Capabilities kReasoningChat = {C::generate,  C::code,     C::reasoning,
                                     C::summarize, C::tool_use, C::multi_tool_call};
// The only list with grounding. It has tool_use but not multi_tool_call, and neither code nor
// reasoning.
const Capabilities kVisionChat = {C::generate, C::vision, C::video_understanding, C::grounding,
                                  C::tool_use};
// Includes audio_understanding, so a model without audio input must not use this list.
const Capabilities kOmniChat = {
    C::generate, C::tool_use, C::vision, C::video_understanding, C::audio_understanding,
    C::reasoning};
const Capabilities kFrontier = {C::generate,        C::code,      C::reasoning, C::tool_use,
                                C::multi_tool_call, C::summarize, C::vision};
// kFrontier without reasoning.
const Capabilities kFastFrontier = {C::generate,        C::code,      C::tool_use,
                                    C::multi_tool_call, C::summarize, C::vision};

// The reasoning-series models take only these two generation settings.
const std::vector<formats::SupportedParam> kReasoningSeriesParams = {
    formats::SupportedParam::max_tokens, formats::SupportedParam::stop_sequences};

// GGUF builds, from the embedding and reranking models up to the largest chat model. Each id ends
// in the quantization in lower case, so the id, the quantization field and the file name have to
// change together.
void add_local_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"qwen/qwen3-embedding-0.6b:q8_0", "Qwen3-Embedding-0.6B", "qwen", "qwen3",
                       "1.0", "0.6B", "Q8_0", 8192},
                      {C::embed}, {"embedding"}, on_machine(639),
                      gguf("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
                           "Qwen/Qwen3-Embedding-0.6B")));
  out.push_back(entry({"qwen/qwen3-reranker-0.6b:q8_0", "Qwen3-Reranker-0.6B", "qwen", "qwen3",
                       "1.0", "0.6B", "Q8_0", 32768},
                      {C::rerank}, {"reranker"}, on_machine(640),
                      gguf("Qwen/Qwen3-Reranker-0.6B-GGUF", "Qwen3-Reranker-0.6B-Q8_0.gguf",
                           "Qwen/Qwen3-Reranker-0.6B")));
  out.push_back(
      entry({"qwen/qwen3-0.6b:q8_0", "Qwen3-0.6B", "qwen", "qwen3", "1.0", "0.6B", "Q8_0", 32768},
            kFastChat, {"fast"}, on_machine(650, 100.0),
            gguf("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B")));
  out.push_back(
      entry({"qwen/qwen3-1.7b:q8_0", "Qwen3-1.7B", "qwen", "qwen3", "1.0", "1.7B", "Q8_0", 32768},
            kChat, {}, on_machine(1800, 70.0),
            gguf("Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B")));
  out.push_back(
      entry({"qwen/qwen3-4b:q4_k_m", "Qwen3-4B", "qwen", "qwen3", "1.0", "4B", "Q4_K_M", 32768},
            kCodeChat, {"code"}, on_machine(2500, 45.0),
            gguf("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B")));
  out.push_back(
      entry({"qwen/qwen3-8b:q4_k_m", "Qwen3-8B", "qwen", "qwen3", "1.0", "8B", "Q4_K_M", 131072},
            kReasoningChat, {"reasoning"}, on_machine(4900, 25.0),
            gguf("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B")));
  // The parameter count is descriptive text here, with the active share in brackets, so it can't
  // be read as a bare number.
  out.push_back(
      entry({"qwen/qwen3-30b-a3b:q4_k_m", "Qwen3-30B-A3B", "qwen", "qwen3", "1.0",
             "30B (3B active)", "Q4_K_M", 131072},
            kReasoningChat, {"moe", "reasoning"}, on_machine(17000, 35.0),
            gguf("Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B")));
}

// MLX builds, starting with the same seven models as the GGUF group and then adding two vision
// models. The "mlx/" prefix keeps their ids distinct, and the "mlx" tag marks them. Size and speed
// are given separately for each build: the 0.6B chat model has 500 and 140 here against 650 and
// 100 there.
void add_mlx_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"mlx/qwen3-embedding-0.6b:mxfp8", "Qwen3-Embedding-0.6B-MLX", "qwen",
                       "qwen3", "1.0", "0.6B", "mxfp8", 8192},
                      {C::embed}, {"mlx", "embedding"}, on_machine(620),
                      mlx("mlx-community/Qwen3-Embedding-0.6B-mxfp8")));
  out.push_back(entry({"mlx/qwen3-reranker-0.6b:bf16", "Qwen3-Reranker-0.6B-MLX", "qwen", "qwen3",
                       "1.0", "0.6B", "bf16", 32768},
                      {C::rerank}, {"mlx", "reranker"}, on_machine(1200),
                      mlx("mlx-community/Qwen3-Reranker-0.6B-bf16")));
  out.push_back(entry(
      {"mlx/qwen3-0.6b:6bit", "Qwen3-0.6B-MLX", "qwen", "qwen3", "1.0", "0.6B", "6bit", 32768},
      kFastChat, {"mlx", "fast"}, on_machine(500, 140.0), mlx("mlx-community/Qwen3-0.6B-6bit")));
  out.push_back(entry(
      {"mlx/qwen3-1.7b:3bit", "Qwen3-1.7B-MLX", "qwen", "qwen3", "1.0", "1.7B", "3bit", 32768},
      kChat, {"mlx"}, on_machine(800, 110.0), mlx("mlx-community/Qwen3-1.7B-3bit")));
  out.push_back(entry(
      {"mlx/qwen3-4b:4bit", "Qwen3-4B-MLX", "qwen", "qwen3", "1.0", "4B", "4bit", 32768}, kCodeChat,
      {"mlx", "code"}, on_machine(2400, 90.0), mlx("mlx-community/Qwen3-4B-4bit")));
  out.push_back(
      entry({"mlx/qwen3-8b:4bit", "Qwen3-8B-MLX", "qwen", "qwen3", "1.0", "8B", "4bit", 131072},
            kReasoningChat, {"mlx", "reasoning"}, on_machine(4800, 55.0),
            mlx("mlx-community/Qwen3-8B-4bit")));
  out.push_back(entry({"mlx/qwen3-30b-a3b:4bit", "Qwen3-30B-A3B-MLX", "qwen", "qwen3", "1.0",
                       "30B (3B active)", "4bit", 131072},
                      kReasoningChat, {"mlx", "moe", "reasoning"}, on_machine(16500, 80.0),
                      mlx("mlx-community/Qwen3-30B-A3B-4bit")));
  out.push_back(entry({"mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-MLX", "qwen", "qwen2.5-vl", "1.0",
                       "3B", "4bit", 32768},
                      kVisionChat, {"mlx", "local", "vision"}, on_machine(2500, 60.0),
                      mlx("mlx-community/Qwen2.5-VL-3B-Instruct-4bit")));
  out.push_back(entry({"mlx/qwen2.5-vl-7b:4bit", "Qwen2.5-VL-7B-MLX", "qwen", "qwen2.5-vl", "1.0",
                       "7B", "4bit", 32768},
                      kVisionChat, {"mlx", "local", "vision"}, on_machine(5000, 40.0),
                      mlx("mlx-community/Qwen2.5-VL-7B-Instruct-4bit")));
}

// Models reached through the local server and not loaded from an MLX source. The first names the
// same repository as the 3B vision entry in add_mlx_models; its id prefix, source and speed figure
// keep the two apart.
void add_vllm_mlx_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"vllm-mlx/qwen2.5-vl-3b:4bit", "Qwen2.5-VL-3B-vLLM", "qwen", "qwen2.5-vl",
                       "1.0", "3B", "4bit", 32768},
                      kVisionChat, {"vllm-mlx", "local", "vision"}, on_machine(2500, 120.0),
                      vllm_mlx("mlx-community/Qwen2.5-VL-3B-Instruct-4bit")));
  // A null quantization leaves that field of the schema at its default. No speed is given for the
  // gemma entries either, so it stays unset.
  out.push_back(entry({"vllm-mlx/gemma-4-e2b-it", "gemma-4-E2B-it", "google", "gemma-4", "1.0",
                       "2B", nullptr, 131072},
                      kOmniChat, {"vllm-mlx", "local", "multimodal"}, on_machine(2000),
                      vllm_mlx("google/gemma-4-E2B-it")));
  out.push_back(entry({"vllm-mlx/gemma-4-e4b-it", "gemma-4-E4B-it", "google", "gemma-4", "1.0",
                       "4B", nullptr, 131072},
                      kOmniChat, {"vllm-mlx", "local", "multimodal"}, on_machine(4000),
                      vllm_mlx("google/gemma-4-E4B-it")));
  // Spelled out because it differs from kOmniChat in one point: audio_understanding is absent.
  out.push_back(entry({"vllm-mlx/gemma-4-26b-a4b-it", "gemma-4-26B-A4B-it", "google", "gemma-4",
                       "1.0", "26B (4B active)", nullptr, 131072},
                      {C::generate, C::tool_use, C::vision, C::video_understanding, C::reasoning},
                      {"vllm-mlx", "local", "moe", "multimodal"}, on_machine(16000),
                      vllm_mlx("google/gemma-4-26B-A4B-it")));
}

// A machine-local model with a typical latency and its own memory figure.
Figures timed_on_machine(std::uint64_t latency_p50_ms, std::uint64_t size_mb,
                         std::uint64_t ram_mb) {
  // Unlike on_machine(), this takes size and memory separately: timed_on_machine(180, 348, 768)
  // means latency 180, size 348 and memory 768. Size comes before memory, and all three arguments
  // have the same type, so the order needs care. Speed in tokens stays unset.
  return {.latency_p50_ms = latency_p50_ms, .size_mb = size_mb, .ram_mb = ram_mb};
}

// Speech recognition and synthesis, local models first and hosted ones after them. Each entry has
// a context length of 0, so code that compares input with context_length must expect a zero here.
void add_speech_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"mlx/parakeet-tdt-0.6b-v3:default", "Parakeet-TDT-0.6B-v3-MLX",
                       "mlx-community", "parakeet", "v3", "0.6B", nullptr, 0},
                      {C::speech_to_text}, {"mlx", "speech", "stt", "realtime"},
                      timed_on_machine(350, 2510, 3000),
                      mlx("mlx-community/parakeet-tdt-0.6b-v3")));
  // Two builds of one voice model follow. They share name stem and family, and are told apart by
  // the id ending, version and quantization; the "fast" and "stable" tags mark the choice between
  // them.
  out.push_back(entry({"mlx/kokoro-82m:6bit", "Kokoro-82M-6bit", "mlx-community", "kokoro", "6bit",
                       "82M", "6bit", 0},
                      {C::text_to_speech}, {"mlx", "speech", "tts", "realtime", "fast"},
                      timed_on_machine(180, 348, 768), mlx("mlx-community/Kokoro-82M-6bit")));
  out.push_back(entry({"mlx/kokoro-82m:bf16", "Kokoro-82M-bf16", "mlx-community", "kokoro", "bf16",
                       "82M", "bf16", 0},
                      {C::text_to_speech}, {"mlx", "speech", "tts", "realtime", "stable"},
                      timed_on_machine(220, 512, 1024), mlx("mlx-community/Kokoro-82M-bf16")));
  out.push_back(entry({"mlx/qwen3-tts-1.7b:5bit", "Qwen3-TTS-12Hz-1.7B-Base-5bit", "qwen",
                       "qwen3-tts", "5bit", "1.7B", "5bit", 0},
                      {C::text_to_speech}, {"mlx", "speech", "tts", "quality"},
                      timed_on_machine(900, 2200, 3000),
                      mlx("mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit")));
  // Only a latency is known for the hosted speech models, so the figures are written inline. Size,
  // memory and prices stay unset, which means a cost comparison must handle missing prices.
  out.push_back(entry({"elevenlabs/scribe-v1:latest", "scribe_v1", "elevenlabs", "scribe", "latest",
                       "", nullptr, 0},
                      {C::speech_to_text}, {"speech", "stt", "remote"}, {.latency_p50_ms = 700},
                      elevenlabs()));
  out.push_back(entry({"elevenlabs/eleven-flash-v2.5:latest", "eleven_flash_v2_5", "elevenlabs",
                       "eleven-flash", "latest", "", nullptr, 0},
                      {C::text_to_speech}, {"speech", "tts", "remote", "fast"},
                      {.latency_p50_ms = 250}, elevenlabs()));
}

// Hosted chat models grouped by provider. Each uses priced(), so latency and both prices are set,
// while size and memory stay unset. A null quantization is passed throughout.
void add_remote_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"anthropic/claude-opus-4-6:latest", "claude-opus-4-6", "anthropic",
                       "claude-4", "latest", "", nullptr, 1000000},
                      kFrontier, {"frontier"}, priced(3000, 5.0, 25.0), anthropic()));
  // priced(1500, 3.0, 15.0) reads as latency 1500, input price 3 and output price 15.
  out.push_back(entry({"anthropic/claude-sonnet-4-6:latest", "claude-sonnet-4-6", "anthropic",
                       "claude-4", "latest", "", nullptr, 200000},
                      kFrontier, {"balanced"}, priced(1500, 3.0, 15.0), anthropic()));
  out.push_back(entry({"anthropic/claude-haiku-4-5:latest", "claude-haiku-4-5", "anthropic",
                       "claude-4", "latest", "", nullptr, 200000},
                      kFastFrontier, {"fast", "cheap"}, priced(600, 1.0, 5.0), anthropic()));
  out.push_back(
      entry({"openai/gpt-5.4:latest", "gpt-5.4", "openai", "gpt-5", "latest", "", nullptr, 1000000},
            kFrontier, {"frontier"}, priced(2000, 2.5, 10.0), openai()));
  out.push_back(entry({"openai/gpt-5.4-mini:latest", "gpt-5.4-mini", "openai", "gpt-5", "latest",
                       "", nullptr, 1000000},
                      kFrontier, {"fast", "cheap"}, priced(800, 0.4, 1.6), openai()));
  out.push_back(
      entry({"openai/o3:latest", "o3", "openai", "o-series", "latest", "", nullptr, 200000},
            {C::generate, C::code, C::reasoning, C::tool_use, C::multi_tool_call, C::vision},
            {"reasoning"}, priced(5000, 2.0, 8.0), openai()));
  // Must directly follow the push_back it belongs to. An entry inserted in between would receive
  // the restriction, and o3 would lose it.
  out.back().supported_params = kReasoningSeriesParams;
  // Its capabilities are those of o3 without multi_tool_call, so the two lists can't be merged.
  out.push_back(entry(
      {"openai/o4-mini:latest", "o4-mini", "openai", "o-series", "latest", "", nullptr, 200000},
      {C::generate, C::code, C::reasoning, C::tool_use, C::vision}, {"reasoning", "cheap"},
      priced(2500, 1.1, 4.4), openai()));
  out.back().supported_params = kReasoningSeriesParams;
  out.push_back(entry({"openai/gpt-5.3-codex:latest", "gpt-5.3-codex", "openai", "gpt-5", "latest",
                       "", nullptr, 192000},
                      kCodeChat, {"code"}, priced(2000, 3.0, 15.0), openai()));
  // Equals kFastFrontier without summarize.
  out.push_back(entry({"openai/gpt-4.1-mini:latest", "gpt-4.1-mini", "openai", "gpt-4", "latest",
                       "", nullptr, 1000000},
                      {C::generate, C::code, C::tool_use, C::multi_tool_call, C::vision},
                      {"fast", "cheap"}, priced(600, 0.4, 1.6), openai()));
  // Holds the same seven capabilities as kFrontier in a different order. Replacing it with the
  // constant would change the order of the stored list.
  out.push_back(entry({"google/gemini-2.5-pro:latest", "gemini-2.5-pro", "google", "gemini-2",
                       "latest", "", nullptr, 1000000},
                      {C::generate, C::code, C::reasoning, C::summarize, C::tool_use,
                       C::multi_tool_call, C::vision},
                      {"balanced"}, priced(2500, 1.25, 10.0), google()));
  out.push_back(entry({"google/gemini-2.5-flash:latest", "gemini-2.5-flash", "google", "gemini-2",
                       "latest", "", nullptr, 1000000},
                      kFastFrontier, {"fast", "cheap"}, priced(500, 0.3, 2.5), google()));
}

// Image and video generation. As with speech, the context length is 0 and the figures come from
// timed_on_machine(), because size and memory can differ: 7680 against 12288 for the image model.
void add_generation_models(std::vector<ModelSchema>& out) {
  out.push_back(entry({"mlx/flux-1-lite-8b:q4", "Flux-1.lite-8B-MLX-Q4", "mlx-community", "flux",
                       "q4", "8B", "Q4", 0},
                      {C::image_generation}, {"mlx", "image"}, timed_on_machine(12000, 7680, 12288),
                      mlx("mlx-community/Flux-1.lite-8B-MLX-Q4")));
  out.push_back(
      entry({"mlx/ltx-2.3:q4", "ltx-2.3-mlx-q4", "vidlab", "ltx-2.3", "4bit", "22B", "4bit", 0},
            {C::video_generation}, {"mlx", "video"}, timed_on_machine(45000, 40800, 40800),
            mlx("vidlab/ltx-2.3-mlx-q4")));
}

}  // namespace

// Builds a new vector on every call, so a caller may change its result without affecting others.
// Keep the result if it is needed often, since each call assembles all entries again.
std::vector<ModelSchema> builtin_model_catalogue() {
  std::vector<ModelSchema> out;
  // Matches the current groups: 7 + 9 + 4 + 6 + 11 + 2 = 39. It only avoids reallocation, so a
  // stale number costs some speed but loses no entries.
  out.reserve(39);
  // The calls fix the order of the catalogue: local GGUF models come first and generation models
  // last. Reordering them changes what a caller sees first when it scans for a capability.
  add_local_models(out);
  add_mlx_models(out);
  add_vllm_mlx_models(out);
  add_speech_models(out);
  add_remote_models(out);
  add_generation_models(out);
  return out;
}

}  // namespace kel::inference
