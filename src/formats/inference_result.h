// The results that inference, speech and model-listing calls hand back:
// reranking, transcription, synthesis, classification scores, token usage,
// the local and unified model lists, and the routing enumerations.
//
// Each record is written with the codec's writers: `json::write_compact`
// gives the text form (keys in declaration order), `json::to_value` the value
// form (keys sorted; 32-bit floats widened to 64 bits, so a word time of 0.1
// shows as 0.10000000149011612). Unknown model, language or voice members
// are left out, as is an empty word list. Non-finite floats are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "formats/model_schema.h"

namespace kel::formats {

struct RankedDocument {
  std::uint64_t index = 0;  // position in the list given to the ranking
  float score = 0;
  std::string document;
};

// Each ranked row carries its own index, so the list can be in score order or cut short and a row
// still points back to the document it came from.
struct RerankResult {
  std::vector<RankedDocument> ranked;
  std::optional<std::string> model_used;
};

struct TranscriptWord {
  float start = 0;
  float end = 0;
  std::string text;
};

struct TranscribeResult {
  std::string text;
  std::optional<std::string> model_used;
  std::optional<std::string> language;
  // An empty list leaves no key at all, so the output cannot tell "no words found" from "word
  // times not produced".
  std::vector<TranscriptWord> words;
};

struct SynthesizeResult {
  std::string audio_path;
  std::string media_type;
  std::optional<std::string> model_used;
  std::optional<std::string> voice_used;
};

// The total is a stored figure, not a sum worked out here: code that sets prompt_tokens to 100 and
// completion_tokens to 20 must also set total_tokens to 120, or it is written as 0.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t context_window = 0;
};

struct LabelScore {
  std::string label;
  // Held in 64 bits, unlike RankedDocument::score, so 0.1 stays 0.1 in the value form too.
  double score = 0;
};

// The single list of roles, expanded below into the enum, the enumerator count and the JSON names.
// Because all three come from the same rows, position ties them together: `expert` is the fourth
// row, so its value is 3 and names[3] is "expert". Add a role here and nowhere else; the quoted
// text is what appears in the JSON, so changing it changes the output format.
#define KEL_LOCAL_MODEL_ROLES(ROW) \
  ROW(small, "small")              \
  ROW(medium, "medium")            \
  ROW(large, "large")              \
  ROW(expert, "expert")            \
  ROW(embedding, "embedding")
enum class LocalModelRole { KEL_LOCAL_MODEL_ROLES(KEL_ENUMERATOR) };

struct LocalModelInfo {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  // A record whose role is never set is written as "small", not as unknown.
  LocalModelRole role = LocalModelRole::small;
  std::string param_count;
  std::uint64_t quantized_size_mb = 0;
  bool downloaded = false;
};

// The flat description of one registry entry.
struct ModelSummary {
  std::string id;
  std::string name;
  std::string provider;
  std::vector<ModelCapability> capabilities;
  std::string param_count;
  // A plain zero rather than an optional: an unset size is written as 0 and looks like a real 0,
  // whereas CostModel::size_mb can be left unset.
  std::uint64_t size_mb = 0;
  std::uint64_t context_length = 0;
  // Part of the written record, unlike ModelSchema::available, so it has to be filled in before
  // writing or it shows as false.
  bool available = false;
  bool is_local = false;
};

// `medium` is also a LocalModelRole; the scoped enums keep the two apart in code, though both have
// the JSON text "medium".
#define KEL_TASK_COMPLEXITIES(ROW) \
  ROW(simple, "simple")            \
  ROW(medium, "medium")            \
  ROW(code, "code")                \
  ROW(complex, "complex")
enum class TaskComplexity { KEL_TASK_COMPLEXITIES(KEL_ENUMERATOR) };

// The last enumerator is `explicit_choice` because `explicit` is a C++ keyword; its JSON name is
// still "explicit". Row order also matters outside this header: routing_strategy_display_name
// indexes a handwritten array by enumerator value, so a row moved here must be moved there as
// well.
#define KEL_ROUTING_STRATEGIES(ROW)   \
  ROW(schema_based, "schema_based")   \
  ROW(profile_based, "profile_based") \
  ROW(exploration, "exploration")     \
  ROW(explicit_choice, "explicit")
enum class RoutingStrategy { KEL_ROUTING_STRATEGIES(KEL_ENUMERATOR) };

// "SchemaBased", "ProfileBased", "Exploration", "Explicit": diagnostics only.
std::string_view routing_strategy_display_name(RoutingStrategy strategy);

}  // namespace kel::formats

namespace kel::json {

// A list member left out of the written record when it is empty.
template <auto Member>
auto omitted_when_empty(std::string_view name) {
  using R = typename MemberPointer<decltype(Member)>::Class;
  // Marks the field as one that may be left out; the assignment that follows replaces the test
  // that decides when.
  auto f = field<Member>(name).omitted_when_none();
  // `Member` is a template argument, so the lambda reaches it without a capture. The member's type
  // must offer empty(): with no elements the test is true and the key is dropped, with one element
  // it is false and the list is written.
  f.is_none = [](const R& r) { return (r.*Member).empty(); };
  return f;
}

// This and the specializations after it must be visible before the codec is first instantiated for
// their type, which is why they sit in the same header as the structs.
template <>
struct RecordTraits<formats::RankedDocument> {
  using R = formats::RankedDocument;
  static constexpr std::string_view name = "RankedDocument";
  static const FieldList<R>& fields() {
    // Built on the first call, with initialization that C++ makes thread-safe, and alive until the
    // program ends, so the returned reference can be kept. A member added to the struct stays out
    // of the JSON until it is listed here.
    static const FieldList<R> list = {field<&R::index>("index"), field<&R::score>("score"),
                                      field<&R::document>("document")};
    return list;
  }
};

template <>
struct RecordTraits<formats::RerankResult> {
  using R = formats::RerankResult;
  static constexpr std::string_view name = "RerankResult";
  static const FieldList<R>& fields() {
    // `ranked` has no omission rule, so a result without rows and without a model is written as
    // {"ranked":[]}.
    static const FieldList<R> list = {field<&R::ranked>("ranked"),
                                      field<&R::model_used>("model_used").omitted_when_none()};
    return list;
  }
};

template <>
struct RecordTraits<formats::TranscriptWord> {
  using R = formats::TranscriptWord;
  static constexpr std::string_view name = "TranscriptWord";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::start>("start"), field<&R::end>("end"),
                                      field<&R::text>("text")};
    return list;
  }
};

template <>
struct RecordTraits<formats::TranscribeResult> {
  using R = formats::TranscribeResult;
  static constexpr std::string_view name = "TranscribeResult";
  static const FieldList<R>& fields() {
    // Only `text` is certain to appear: a result holding "hi" and nothing else is written as
    // {"text":"hi"}.
    static const FieldList<R> list = {
        field<&R::text>("text"),
        field<&R::model_used>("model_used").omitted_when_none(),
        field<&R::language>("language").omitted_when_none(),
        omitted_when_empty<&R::words>("words"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::SynthesizeResult> {
  using R = formats::SynthesizeResult;
  static constexpr std::string_view name = "SynthesizeResult";
  static const FieldList<R>& fields() {
    // The two paths of absence differ: an empty audio_path or media_type is still written as "",
    // while an unset model or voice loses its key.
    static const FieldList<R> list = {
        field<&R::audio_path>("audio_path"),
        field<&R::media_type>("media_type"),
        field<&R::model_used>("model_used").omitted_when_none(),
        field<&R::voice_used>("voice_used").omitted_when_none(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::TokenUsage> {
  using R = formats::TokenUsage;
  static constexpr std::string_view name = "TokenUsage";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::prompt_tokens>("prompt_tokens"),
                                      field<&R::completion_tokens>("completion_tokens"),
                                      field<&R::total_tokens>("total_tokens"),
                                      field<&R::context_window>("context_window")};
    return list;
  }
};

template <>
struct RecordTraits<formats::LabelScore> {
  using R = formats::LabelScore;
  static constexpr std::string_view name = "LabelScore";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::label>("label"), field<&R::score>("score")};
    return list;
  }
};

template <>
struct EnumTraits<formats::LocalModelRole> {
  static constexpr std::string_view name = "LocalModelRole";
  // The leading 0 gives the terms contributed by the rows something to add to, so the count
  // follows the list without being maintained by hand.
  static constexpr std::size_t enumerators = 0 KEL_LOCAL_MODEL_ROLES(KEL_ENUM_COUNT);
  // The element type is spelled out because bare literals would give an array of character
  // pointers; the length is deduced from the rows.
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_LOCAL_MODEL_ROLES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::LocalModelInfo> {
  using R = formats::LocalModelInfo;
  static constexpr std::string_view name = "LocalModelInfo";
  static const FieldList<R>& fields() {
    // No entry here may be omitted, so each of the eight keys is present even for a default-built
    // record.
    static const FieldList<R> list = {
        field<&R::name>("name"),
        field<&R::hf_repo>("hf_repo"),
        field<&R::hf_filename>("hf_filename"),
        field<&R::tokenizer_repo>("tokenizer_repo"),
        field<&R::role>("role"),
        field<&R::param_count>("param_count"),
        field<&R::quantized_size_mb>("quantized_size_mb"),
        field<&R::downloaded>("downloaded"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::ModelSummary> {
  using R = formats::ModelSummary;
  static constexpr std::string_view name = "ModelSummary";
  static const FieldList<R>& fields() {
    // `capabilities` is written by the names that model_schema.h gives ModelCapability, so a
    // capability renamed there changes this output too.
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::provider>("provider"),
        field<&R::capabilities>("capabilities"),
        field<&R::param_count>("param_count"),
        field<&R::size_mb>("size_mb"),
        field<&R::context_length>("context_length"),
        field<&R::available>("available"),
        field<&R::is_local>("is_local"),
    };
    return list;
  }
};

template <>
struct EnumTraits<formats::TaskComplexity> {
  static constexpr std::string_view name = "TaskComplexity";
  static constexpr std::size_t enumerators = 0 KEL_TASK_COMPLEXITIES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_TASK_COMPLEXITIES(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::RoutingStrategy> {
  static constexpr std::string_view name = "RoutingStrategy";
  // Four rows give 4, the figure the display-name array is checked against at compile time.
  static constexpr std::size_t enumerators = 0 KEL_ROUTING_STRATEGIES(KEL_ENUM_COUNT);
  // These are the JSON names, such as "schema_based"; the display text "SchemaBased" comes from a
  // separate array.
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_ROUTING_STRATEGIES(KEL_ENUM_NAME)});
};

}  // namespace kel::json
