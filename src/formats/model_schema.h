// ModelSchema: one model the system can serve requests with, and the JSON
// form shared by the user's `models.json`, model registration and the
// built-in catalogue.
//
// Reading accepts the object form (any key order, unknown keys skipped,
// repeated keys refused) and the array form (members in declaration order).
// Writing puts out all fourteen keys of every record, in declaration order,
// none omitted. The `available` flag is not part of the JSON form: every
// record a reader returns has it false and writers never show it.
//
// `ModelSource` is tagged by "type"; its members are read from the held
// content of the source object, where unknown keys (members of other
// variants included) are skipped. A `RemoteProtocol` read from there is a
// name or a one-key object whose value is null or {}; an index is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "formats/proprietary_source.h"

namespace kel::formats {

// The single list of capabilities, expanded below into the enum, its count and its JSON names.
// Values follow row order, from `generate` at 0 to `video_generation` at 16, and the same position
// picks the name. Renaming an enumerator only touches code, but changing the quoted text changes
// what a `models.json` has to contain.
#define KEL_MODEL_CAPABILITIES(ROW)               \
  ROW(generate, "generate")                       \
  ROW(embed, "embed")                             \
  ROW(rerank, "rerank")                           \
  ROW(classify, "classify")                       \
  ROW(code, "code")                               \
  ROW(reasoning, "reasoning")                     \
  ROW(summarize, "summarize")                     \
  ROW(tool_use, "tool_use")                       \
  ROW(multi_tool_call, "multi_tool_call")         \
  ROW(vision, "vision")                           \
  ROW(video_understanding, "video_understanding") \
  ROW(audio_understanding, "audio_understanding") \
  ROW(grounding, "grounding")                     \
  ROW(speech_to_text, "speech_to_text")           \
  ROW(text_to_speech, "text_to_speech")           \
  ROW(image_generation, "image_generation")       \
  ROW(video_generation, "video_generation")
enum class ModelCapability { KEL_MODEL_CAPABILITIES(KEL_ENUMERATOR) };

// Works like the capability list: one row per parameter, with position joining enumerator and JSON
// name. A schema carries these in supported_params, so the quoted texts are part of the file
// format too.
#define KEL_SUPPORTED_PARAMS(ROW)             \
  ROW(temperature, "temperature")             \
  ROW(top_p, "top_p")                         \
  ROW(top_k, "top_k")                         \
  ROW(max_tokens, "max_tokens")               \
  ROW(stop_sequences, "stop_sequences")       \
  ROW(frequency_penalty, "frequency_penalty") \
  ROW(presence_penalty, "presence_penalty")   \
  ROW(seed, "seed")                           \
  ROW(response_format, "response_format")     \
  ROW(extended_thinking, "extended_thinking")
enum class SupportedParam { KEL_SUPPORTED_PARAMS(KEL_ENUMERATOR) };

// A protocol added here needs its handler and display name in
// inference/remote/protocol_table.cpp, which does not compile without them.
#define KEL_REMOTE_PROTOCOLS(ROW)             \
  ROW(open_ai_compat, "open_ai_compat")       \
  ROW(open_ai_responses, "open_ai_responses") \
  ROW(anthropic, "anthropic")                 \
  ROW(google, "google")                       \
  ROW(azure_open_ai, "azure_open_ai")
enum class RemoteProtocol { KEL_REMOTE_PROTOCOLS(KEL_ENUMERATOR) };

// Each figure is optional so that "not known" stays distinct from a measured 0. An empty object is
// enough to read one, and leaves all three unset.
struct PerformanceEnvelope {
  std::optional<std::uint64_t> latency_p50_ms;
  std::optional<std::uint64_t> latency_p99_ms;
  std::optional<double> tokens_per_second;
};

// Follows the same rule as PerformanceEnvelope: an unset figure means unknown, not free or
// zero-sized. Code that does sums with these must test for a value first.
struct CostModel {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<std::uint64_t> size_mb;
  std::optional<std::uint64_t> ram_mb;
};

// The base address of an Ollama server on this machine.
std::string default_ollama_host();

struct LocalSource {
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
};

struct RemoteApiSource {
  std::string endpoint;
  std::string api_key_env;
  // May be missing from the JSON, unlike api_key_env, which has to be there even when this list is
  // given.
  std::vector<std::string> api_key_envs;
  std::optional<std::string> api_version;
  // This initial value serves sources built in code. The field list gives `protocol` no default,
  // so a JSON source has to name its protocol and does not fall back to open_ai_compat.
  RemoteProtocol protocol = RemoteProtocol::open_ai_compat;
};

struct OllamaSource {
  std::string model_tag;
  // Calls default_ollama_host() each time a source is built without a host, which is why that
  // function is declared above this struct.
  std::string host = default_ollama_host();
};

struct MlxSource {
  std::string hf_repo;
  // Unset means that no particular weight file was named; hf_repo alone is enough to read this
  // source.
  std::optional<std::string> hf_weight_file;
};

// Reached through an endpoint like a remote source, yet is_local_source counts it as local because
// it tests the alternative and not the address.
struct VllmMlxSource {
  std::string endpoint;
  std::string model_name;
};

// Its `protocol` is a ProprietaryProtocol, a different type from the RemoteProtocol in
// RemoteApiSource, so code handling one cannot be reused for the other unchanged.
struct ProprietarySource {
  std::string provider;
  std::string endpoint;
  ProprietaryAuth auth;
  ProprietaryProtocol protocol;
};

using ModelSource = std::variant<LocalSource, RemoteApiSource, OllamaSource, MlxSource,
                                 VllmMlxSource, ProprietarySource>;

// Sources whose model runs on this machine.
bool is_local_source(const ModelSource& source);

// One record per model. Reading needs seven members: id, name, provider, family, capabilities,
// context_length and source. The other seven JSON members may be missing, so code using them must
// cope with empty strings, empty lists and unset optionals.
struct ModelSchema {
  std::string id;
  std::string name;
  std::string provider;
  std::string family;
  std::string version;
  std::vector<ModelCapability> capabilities;
  std::uint64_t context_length = 0;
  std::string param_count;
  std::optional<std::string> quantization;
  PerformanceEnvelope performance;
  CostModel cost;
  // A default-built schema holds the variant's first alternative, a LocalSource with empty
  // strings, so is_local_source is already true before a source is assigned. Putting another type
  // first in ModelSource would change that.
  ModelSource source;
  std::vector<std::string> tags;
  std::vector<SupportedParam> supported_params;

  bool available = false;  // set by the registry; never part of the JSON form
};

using SchemaRead = json::ReadResult<ModelSchema>;
using SchemaListRead = json::ReadResult<std::vector<ModelSchema>>;

// Whole-text readers: whitespace around the value, position suffix on errors.
SchemaRead parse_model_schema_json(std::string_view text);
// One result covers the whole array: a single bad schema makes the read fail instead of giving a
// shorter list.
SchemaListRead parse_model_schema_list_json(std::string_view text);

// The pretty form of `models.json`: "[]" for no schemas, no final line break.
std::string write_model_schema_list_json(const std::vector<ModelSchema>& schemas);

}  // namespace kel::formats

namespace kel::json {

template <>
struct EnumTraits<formats::ModelCapability> {
  static constexpr std::string_view name = "ModelCapability";
  // Each row adds its term to the leading 0, so seventeen rows give 17 and a new row is counted by
  // itself.
  static constexpr std::size_t enumerators = 0 KEL_MODEL_CAPABILITIES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_MODEL_CAPABILITIES(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::SupportedParam> {
  static constexpr std::string_view name = "SupportedParam";
  static constexpr std::size_t enumerators = 0 KEL_SUPPORTED_PARAMS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_SUPPORTED_PARAMS(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::RemoteProtocol> {
  static constexpr std::string_view name = "RemoteProtocol";
  static constexpr std::size_t enumerators = 0 KEL_REMOTE_PROTOCOLS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_REMOTE_PROTOCOLS(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::PerformanceEnvelope> {
  using R = formats::PerformanceEnvelope;
  static constexpr std::string_view name = "PerformanceEnvelope";
  static const FieldList<R>& fields() {
    // The defaults let a partial object through: {"latency_p50_ms":200} sets that one figure and
    // leaves the other two unset.
    static const FieldList<R> list = {
        field<&R::latency_p50_ms>("latency_p50_ms").with_default(),
        field<&R::latency_p99_ms>("latency_p99_ms").with_default(),
        field<&R::tokens_per_second>("tokens_per_second").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::CostModel> {
  using R = formats::CostModel;
  static constexpr std::string_view name = "CostModel";
  static const FieldList<R>& fields() {
    // with_default() concerns reading only. None of these fields is marked for omission, so an
    // unset figure still has its key when written.
    static const FieldList<R> list = {
        field<&R::input_per_mtok>("input_per_mtok").with_default(),
        field<&R::output_per_mtok>("output_per_mtok").with_default(),
        field<&R::size_mb>("size_mb").with_default(),
        field<&R::ram_mb>("ram_mb").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::LocalSource> {
  using R = formats::LocalSource;
  // The record's own name, not what the JSON holds: the "type" text for this source is "local",
  // taken from TaggedTraits below.
  static constexpr std::string_view name = "Local";
  // Ties the record to the variant it belongs to; the other five source records carry the same
  // value.
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    // No member has a default, so a local source missing any of the three is refused.
    static const FieldList<R> list = {field<&R::hf_repo>("hf_repo"),
                                      field<&R::hf_filename>("hf_filename"),
                                      field<&R::tokenizer_repo>("tokenizer_repo")};
    return list;
  }
};

template <>
struct RecordTraits<formats::RemoteApiSource> {
  using R = formats::RemoteApiSource;
  static constexpr std::string_view name = "RemoteApi";
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    // Two of the five may be missing: the extra key list and the API version. A source with just
    // endpoint, api_key_env and protocol beside its "type" is complete.
    static const FieldList<R> list = {
        field<&R::endpoint>("endpoint"),
        field<&R::api_key_env>("api_key_env"),
        field<&R::api_key_envs>("api_key_envs").with_default(),
        field<&R::api_version>("api_version").with_default(),
        field<&R::protocol>("protocol"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::OllamaSource> {
  using R = formats::OllamaSource;
  static constexpr std::string_view name = "Ollama";
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    // `model_tag` must be given while `host` may be left out, so {"type":"ollama","model_tag":"m"}
    // is a full source.
    static const FieldList<R> list = {field<&R::model_tag>("model_tag"),
                                      field<&R::host>("host").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::MlxSource> {
  using R = formats::MlxSource;
  static constexpr std::string_view name = "Mlx";
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::hf_repo>("hf_repo"),
                                      field<&R::hf_weight_file>("hf_weight_file").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::VllmMlxSource> {
  using R = formats::VllmMlxSource;
  static constexpr std::string_view name = "VllmMlx";
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::endpoint>("endpoint"),
                                      field<&R::model_name>("model_name")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ProprietarySource> {
  using R = formats::ProprietarySource;
  static constexpr std::string_view name = "Proprietary";
  static constexpr std::string_view variant_of = "ModelSource";
  static const FieldList<R>& fields() {
    // `auth` and `protocol` are nested values whose types come from proprietary_source.h, so those
    // types need JSON forms of their own for this list to work. Neither has a default here, so
    // both must be present.
    static const FieldList<R> list = {field<&R::provider>("provider"),
                                      field<&R::endpoint>("endpoint"), field<&R::auth>("auth"),
                                      field<&R::protocol>("protocol")};
    return list;
  }
};

template <>
struct TaggedTraits<formats::ModelSource> {
  static constexpr std::string_view name = "ModelSource";
  // The tag shares one object with the source's own members, so no source record may have a member
  // written as "type".
  static constexpr std::string_view tag = "type";
  // Matched to the variant's alternatives by position: index 1 is RemoteApiSource and
  // "remote_api", index 4 is VllmMlxSource and "vllm_mlx". A new source type must go at the same
  // position in both lists; swapping two names here would still compile but would read one source
  // as another.
  static constexpr auto names = std::to_array<std::string_view>(
      {"local", "remote_api", "ollama", "mlx", "vllm_mlx", "proprietary"});
};

template <>
struct RecordTraits<formats::ModelSchema> {
  using R = formats::ModelSchema;
  static constexpr std::string_view name = "ModelSchema";
  static const FieldList<R>& fields() {
    // The order is part of the format, since the array form goes by position: element 0 is the id,
    // element 6 the context length, element 11 the source. Inserting an entry in the middle shifts
    // the later ones and breaks existing array-form records. `available` has no entry, which is
    // what keeps it out of both reading and writing.
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::provider>("provider"),
        field<&R::family>("family"),
        field<&R::version>("version").with_default(),
        field<&R::capabilities>("capabilities"),
        usize_field<&R::context_length>("context_length"),
        field<&R::param_count>("param_count").with_default(),
        field<&R::quantization>("quantization").with_default(),
        field<&R::performance>("performance").with_default(),
        field<&R::cost>("cost").with_default(),
        field<&R::source>("source"),
        field<&R::tags>("tags").with_default(),
        field<&R::supported_params>("supported_params").with_default(),
    };
    return list;
  }
};

}  // namespace kel::json
