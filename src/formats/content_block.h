// ContentBlock: one part of a multimodal input (text, or an image, video or
// audio clip by path, URL or inline base64), tagged by "type".
//
// Blocks are only read, from parsed JSON values: the "images" of a generate
// request, where the tag must be a name, and the "content" of a multimodal
// user message (held content), where the tag may also be the variant's
// position 0..8. Fields are checked for their JSON type and range only; an
// absent "detail" is "auto", absent numbers stay absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/reader.h"

namespace kel::formats {

// The detail level of an image whose block names none.
inline std::string default_image_detail() {
  return "auto";
}

struct TextBlock {
  std::string text;
};
struct ImageBase64Block {
  std::string data;
  std::string media_type;
};
struct ImageUrlBlock {
  std::string url;
  std::string detail = default_image_detail();
};
struct VideoPathBlock {
  std::string path;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
};
struct VideoUrlBlock {
  std::string url;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
};
struct VideoBase64Block {
  std::string data;
  std::string media_type;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
};
struct AudioPathBlock {
  std::string path;
  std::optional<std::uint32_t> sample_rate;
};
struct AudioUrlBlock {
  std::string url;
  std::optional<std::uint32_t> sample_rate;
};
struct AudioBase64Block {
  std::string data;
  std::string media_type;
  std::optional<std::uint32_t> sample_rate;
};

using ContentBlock =
    std::variant<TextBlock, ImageBase64Block, ImageUrlBlock, VideoPathBlock, VideoUrlBlock,
                 VideoBase64Block, AudioPathBlock, AudioUrlBlock, AudioBase64Block>;

}  // namespace kel::formats

namespace kel::json {

// What the variants share: their tagged record, and the optional numbers
// that several of them carry, described once.
struct ContentBlockVariant {
  static constexpr std::string_view variant_of = "ContentBlock";
  template <class R>
  static FieldDesc<R> fps_field() {
    return field<&R::fps>("fps").with_default();
  }
  template <class R>
  static FieldDesc<R> max_frames_field() {
    return field<&R::max_frames>("max_frames").with_default();
  }
  template <class R>
  static FieldDesc<R> sample_rate_field() {
    return field<&R::sample_rate>("sample_rate").with_default();
  }
};

template <>
struct RecordTraits<formats::TextBlock> : ContentBlockVariant {
  using R = formats::TextBlock;
  static constexpr std::string_view name = "Text";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::text>("text")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ImageBase64Block> : ContentBlockVariant {
  using R = formats::ImageBase64Block;
  static constexpr std::string_view name = "ImageBase64";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::data>("data"), field<&R::media_type>("media_type")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ImageUrlBlock> : ContentBlockVariant {
  using R = formats::ImageUrlBlock;
  static constexpr std::string_view name = "ImageUrl";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::url>("url"),
                                      field<&R::detail>("detail").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::VideoPathBlock> : ContentBlockVariant {
  using R = formats::VideoPathBlock;
  static constexpr std::string_view name = "VideoPath";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::path>("path"), fps_field<R>(),
                                      max_frames_field<R>()};
    return list;
  }
};

template <>
struct RecordTraits<formats::VideoUrlBlock> : ContentBlockVariant {
  using R = formats::VideoUrlBlock;
  static constexpr std::string_view name = "VideoUrl";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::url>("url"), fps_field<R>(), max_frames_field<R>()};
    return list;
  }
};

template <>
struct RecordTraits<formats::VideoBase64Block> : ContentBlockVariant {
  using R = formats::VideoBase64Block;
  static constexpr std::string_view name = "VideoBase64";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::data>("data"), field<&R::media_type>("media_type"),
                                      fps_field<R>(), max_frames_field<R>()};
    return list;
  }
};

template <>
struct RecordTraits<formats::AudioPathBlock> : ContentBlockVariant {
  using R = formats::AudioPathBlock;
  static constexpr std::string_view name = "AudioPath";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::path>("path"), sample_rate_field<R>()};
    return list;
  }
};

template <>
struct RecordTraits<formats::AudioUrlBlock> : ContentBlockVariant {
  using R = formats::AudioUrlBlock;
  static constexpr std::string_view name = "AudioUrl";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::url>("url"), sample_rate_field<R>()};
    return list;
  }
};

template <>
struct RecordTraits<formats::AudioBase64Block> : ContentBlockVariant {
  using R = formats::AudioBase64Block;
  static constexpr std::string_view name = "AudioBase64";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::data>("data"), field<&R::media_type>("media_type"),
                                      sample_rate_field<R>()};
    return list;
  }
};

template <>
struct TaggedTraits<formats::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag = "type";
  static constexpr auto names = std::to_array<std::string_view>(
      {"text", "image_base64", "image_url", "video_path", "video_url", "video_base64", "audio_path",
       "audio_url", "audio_base64"});
};

}  // namespace kel::json
