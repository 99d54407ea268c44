// The inference requests that proposal actions carry as their parameters,
// one record per inference tool, and the generation parameters.
//
// Requests are only read, from parsed JSON values with
// `json::read_value<R>` (no positions in errors): object form with keys taken
// in ascending order, or array form with members in declaration order. `GenerateParams{}` is the
// shared default parameter set (temperature 0.7, top_p 0.9, top_k 0, max_tokens 4096, no stop
// texts, budget_tokens 0, workload "interactive", no tool_choice, thinking "auto"), also the start
// of the host-facing generation calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "formats/content_block.h"
#include "formats/message.h"

namespace kel::formats {

// Each row pairs an enumerator with its JSON name, and both the enum and its name table expand
// from these rows, so the two stay in step. The first enumerator is called automatic because auto
// is a C++ keyword; its JSON name is still "auto".
#define KEL_THINKING_MODES(ROW) \
  ROW(automatic, "auto")        \
  ROW(on, "on")                 \
  ROW(off, "off")
enum class ThinkingMode { KEL_THINKING_MODES(KEL_ENUMERATOR) };

// Row order sets the enumerator values, with interactive as 0, and fills the name table in the
// same order. A workload is therefore added or moved here alone.
#define KEL_ROUTING_WORKLOADS(ROW) \
  ROW(interactive, "interactive")  \
  ROW(batch, "batch")              \
  ROW(background, "background")
enum class RoutingWorkload { KEL_ROUTING_WORKLOADS(KEL_ENUMERATOR) };

#define KEL_VIDEO_MODES(ROW)      \
  ROW(t2v, "t2v")                 \
  ROW(i2v, "i2v")                 \
  ROW(audio_video, "audio_video") \
  ROW(extend, "extend")           \
  ROW(retake, "retake")
// GenerateVideoRequest holds this in an optional, so a request that names no mode stays distinct
// from t2v, whose value is 0.
enum class VideoMode { KEL_VIDEO_MODES(KEL_ENUMERATOR) };

// The member initialisers supply the defaults; the field list further down only marks which keys
// may be absent. An object holding just "temperature": 0.2 gives 0.2 and keeps top_p at 0.9 and
// max_tokens at 4096.
struct GenerateParams {
  double temperature = 0.7;
  double top_p = 0.9;
  std::size_t top_k = 0;
  std::size_t max_tokens = 4096;
  std::vector<std::string> stop;
  std::size_t budget_tokens = 0;
  RoutingWorkload workload = RoutingWorkload::interactive;
  // Kept as free text, whereas workload and thinking have to match a name in their tables.
  std::optional<std::string> tool_choice;
  ThinkingMode thinking = ThinkingMode::automatic;
};

struct GenerateRequest {
  std::string prompt;
  std::optional<std::string> model;
  // Defaults apply at two levels: without "params" this is a whole GenerateParams{}, and a partial
  // object fills in just the keys it lacks.
  GenerateParams params;
  std::optional<std::string> context;
  // Held as generic JSON values, so the shape of a tool definition is not checked by this record,
  // while images and messages are decoded into their own types. Each of the three is an optional
  // around a vector, which keeps an absent list apart from an empty one.
  std::optional<std::vector<json::Value>> tools;
  std::optional<std::vector<ContentBlock>> images;
  std::optional<std::vector<Message>> messages;
  bool cache_control = false;
};

// A single text still arrives as a list of one. The record sets no minimum length, so code that
// uses it has to allow for an empty list.
struct EmbedRequest {
  std::vector<std::string> texts;
  std::optional<std::string> model;
  std::optional<std::string> instruction;
  bool is_query = false;
};

struct ClassifyRequest {
  std::string text;
  std::vector<std::string> labels;
  std::optional<std::string> model;
};

struct TranscribeRequest {
  std::string audio_path;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  bool timestamps = false;
};

struct SynthesizeRequest {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  // Absent is not the same as 0. As with the other optional numbers in these requests, no default
  // is chosen at this level, so the code that uses the request has to choose one.
  std::optional<float> speed;
  std::optional<std::string> output_path;
  // A plain string rather than an enum: "wav" applies when the key is absent, and other text is
  // kept as given.
  std::string format = "wav";
  std::optional<std::string> reference_audio_path;
  std::optional<std::string> reference_text;
  std::optional<std::string> voice_instruction;
  bool strict_capabilities = false;
};

struct GenerateImageRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  // Unsigned 64-bit, unlike the 32-bit sizes and step count above; a seed of 0 is a real value,
  // distinct from no seed.
  std::optional<std::uint64_t> seed;
  std::optional<std::string> output_path;
  std::string format = "png";
};

// One flat record serves every VideoMode, so the image, video, extend and retake inputs sit side
// by side as optionals. Nothing here ties them to mode: test each one for a value before using it,
// whatever mode says.
struct GenerateVideoRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_frames;
  std::optional<std::uint32_t> steps;
  std::optional<float> guidance;
  std::optional<float> audio_guidance;
  std::optional<std::uint64_t> seed;
  // A whole number here, while the fps of the video blocks in content_block.h is a float.
  std::optional<std::uint32_t> fps;
  std::optional<std::string> output_path;
  std::string format = "mp4";
  std::optional<std::string> image_path;
  std::optional<std::string> video_path;
  std::optional<std::uint32_t> extend_after_frame;
  std::optional<std::uint32_t> extend_context_frames;
  std::optional<std::uint32_t> retake_start_frame;
  std::optional<std::uint32_t> retake_end_frame;
  std::optional<VideoMode> mode;
};

}  // namespace kel::formats

namespace kel::json {

// These specialisations must be declared before anything makes the compiler instantiate the codec
// for their types, which is why they sit in the same header as the enums and records.
template <>
struct EnumTraits<formats::ThinkingMode> {
  static constexpr std::string_view name = "ThinkingMode";
  // The leading 0 starts a sum to which each row adds a term, so the count follows the row list
  // without a number to maintain.
  static constexpr std::size_t enumerators = 0 KEL_THINKING_MODES(KEL_ENUM_COUNT);
  // std::to_array takes its length from the rows, and a name's index equals its enumerator's
  // value: "off" is at 2, as is ThinkingMode::off.
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_THINKING_MODES(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::RoutingWorkload> {
  static constexpr std::string_view name = "RoutingWorkload";
  static constexpr std::size_t enumerators = 0 KEL_ROUTING_WORKLOADS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_ROUTING_WORKLOADS(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::VideoMode> {
  static constexpr std::string_view name = "VideoMode";
  static constexpr std::size_t enumerators = 0 KEL_VIDEO_MODES(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_VIDEO_MODES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::GenerateParams> {
  using R = formats::GenerateParams;
  static constexpr std::string_view name = "GenerateParams";
  // Built on the first call and returned by reference; a function-local static is initialised once
  // even under concurrent calls, and the reference stays valid while the program runs. The other
  // field lists below work the same way.
  static const FieldList<R>& fields() {
    // The std::size_t members go through usize_field and the rest through field; a new size member
    // should follow suit. Every entry has a default, so an empty object reads as GenerateParams{}.
    static const FieldList<R> list = {
        field<&R::temperature>("temperature").with_default(),
        field<&R::top_p>("top_p").with_default(),
        usize_field<&R::top_k>("top_k").with_default(),
        usize_field<&R::max_tokens>("max_tokens").with_default(),
        field<&R::stop>("stop").with_default(),
        usize_field<&R::budget_tokens>("budget_tokens").with_default(),
        field<&R::workload>("workload").with_default(),
        field<&R::tool_choice>("tool_choice").with_default(),
        field<&R::thinking>("thinking").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::GenerateRequest> {
  using R = formats::GenerateRequest;
  static constexpr std::string_view name = "GenerateRequest";
  static const FieldList<R>& fields() {
    // Entry order is also the position in the array form: prompt is element 0, model 1 and params
    // 2. Keep it equal to the order of the struct members.
    static const FieldList<R> list = {
        field<&R::prompt>("prompt"),
        field<&R::model>("model"),
        field<&R::params>("params").with_default(),
        field<&R::context>("context").with_default(),
        field<&R::tools>("tools").with_default(),
        field<&R::images>("images").with_default(),
        field<&R::messages>("messages").with_default(),
        field<&R::cache_control>("cache_control").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::EmbedRequest> {
  using R = formats::EmbedRequest;
  static constexpr std::string_view name = "EmbedRequest";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::texts>("texts"),
        field<&R::model>("model").with_default(),
        field<&R::instruction>("instruction").with_default(),
        field<&R::is_query>("is_query").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::ClassifyRequest> {
  using R = formats::ClassifyRequest;
  static constexpr std::string_view name = "ClassifyRequest";
  static const FieldList<R>& fields() {
    // As in GenerateRequest, model is an optional without with_default; the other request records
    // mark theirs.
    static const FieldList<R> list = {field<&R::text>("text"), field<&R::labels>("labels"),
                                      field<&R::model>("model")};
    return list;
  }
};

template <>
struct RecordTraits<formats::TranscribeRequest> {
  using R = formats::TranscribeRequest;
  static constexpr std::string_view name = "TranscribeRequest";
  static const FieldList<R>& fields() {
    // Everything but audio_path has a default, so an object with that key alone is a complete
    // request, with timestamps false.
    static const FieldList<R> list = {
        field<&R::audio_path>("audio_path"),
        field<&R::model>("model").with_default(),
        field<&R::language>("language").with_default(),
        field<&R::prompt>("prompt").with_default(),
        field<&R::timestamps>("timestamps").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::SynthesizeRequest> {
  using R = formats::SynthesizeRequest;
  static constexpr std::string_view name = "SynthesizeRequest";
  static const FieldList<R>& fields() {
    // Three fields answer to a second, shorter key: "ref_audio" fills reference_audio_path,
    // "ref_text" fills reference_text and "instruct" fills voice_instruction. The extra keys
    // matter to the object form only, as the array form goes by position.
    static const FieldList<R> list = {
        field<&R::text>("text"),
        field<&R::model>("model").with_default(),
        field<&R::voice>("voice").with_default(),
        field<&R::language>("language").with_default(),
        field<&R::speed>("speed").with_default(),
        field<&R::output_path>("output_path").with_default(),
        field<&R::format>("format").with_default(),
        field<&R::reference_audio_path>("reference_audio_path").also("ref_audio").with_default(),
        field<&R::reference_text>("reference_text").also("ref_text").with_default(),
        field<&R::voice_instruction>("voice_instruction").also("instruct").with_default(),
        field<&R::strict_capabilities>("strict_capabilities").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::GenerateImageRequest> {
  using R = formats::GenerateImageRequest;
  static constexpr std::string_view name = "GenerateImageRequest";
  static const FieldList<R>& fields() {
    // An object with just "prompt" reads with format "png" and every other member absent.
    static const FieldList<R> list = {
        field<&R::prompt>("prompt"),
        field<&R::model>("model").with_default(),
        field<&R::negative_prompt>("negative_prompt").with_default(),
        field<&R::width>("width").with_default(),
        field<&R::height>("height").with_default(),
        field<&R::steps>("steps").with_default(),
        field<&R::guidance>("guidance").with_default(),
        field<&R::seed>("seed").with_default(),
        field<&R::output_path>("output_path").with_default(),
        field<&R::format>("format").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::GenerateVideoRequest> {
  using R = formats::GenerateVideoRequest;
  static constexpr std::string_view name = "GenerateVideoRequest";
  static const FieldList<R>& fields() {
    // With 20 entries the array form is easily upset: mode is last, at index 19, and an entry
    // inserted earlier would shift every element after it. Adding at the end, here and in the
    // struct, keeps the existing positions.
    static const FieldList<R> list = {
        field<&R::prompt>("prompt"),
        field<&R::model>("model").with_default(),
        field<&R::negative_prompt>("negative_prompt").with_default(),
        field<&R::width>("width").with_default(),
        field<&R::height>("height").with_default(),
        field<&R::num_frames>("num_frames").with_default(),
        field<&R::steps>("steps").with_default(),
        field<&R::guidance>("guidance").with_default(),
        field<&R::audio_guidance>("audio_guidance").with_default(),
        field<&R::seed>("seed").with_default(),
        field<&R::fps>("fps").with_default(),
        field<&R::output_path>("output_path").with_default(),
        field<&R::format>("format").with_default(),
        field<&R::image_path>("image_path").with_default(),
        field<&R::video_path>("video_path").with_default(),
        field<&R::extend_after_frame>("extend_after_frame").with_default(),
        field<&R::extend_context_frames>("extend_context_frames").with_default(),
        field<&R::retake_start_frame>("retake_start_frame").with_default(),
        field<&R::retake_end_frame>("retake_end_frame").with_default(),
        field<&R::mode>("mode").with_default(),
    };
    return list;
  }
};

}  // namespace kel::json
