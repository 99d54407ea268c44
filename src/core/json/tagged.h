// Variant records tagged by a key ("role", "type", "op").
//
// A tagged record is a std::variant of its variant records; it describes
// itself by specialising `TaggedTraits<V>` with its name, its tag key and the
// tag names of the alternatives, in declaration order (a names table that is
// not one name per alternative does not compile). Each alternative is a
// Record whose RecordTraits has `name` (the variant's upper camel case name)
// and `variant_of` (the tagged record's name).
//
// Reading holds every member but the tag (or every array element after it)
// exactly as given, until the tag names the variant; the variant's members
// are then read from that held content. An unknown or repeated tag is
// reported while scanning, before anything about the other members; a
// missing tag after the scan ("missing field `<tag>`"). A variant without
// members accepts and ignores whatever is held. Failures found in held
// content are placed, in JSON text, at the end of the tagged value.
#pragma once

#include <variant>

#include "core/json/codec.h"
#include "core/json/content.h"

namespace kel::json {

template <class V>
struct TaggedTraits;  // name, tag, names (std::to_array<std::string_view>, one per alternative)

template <class T>
concept Tagged = requires {
  TaggedTraits<T>::tag;
  TaggedTraits<T>::names;
};

// Scans a tagged value: the tag's variant index and the held rest.
struct TaggedContentVisitor final : Visitor {
  TaggedContentVisitor(std::string_view record, std::string_view tag,
                       std::span<const std::string_view> names)
      : record(record), tag(tag), names(names) {}
  std::string expecting() const override { return "internally tagged enum " + std::string(record); }
  ReadStatus visit_map(MapAccess& map) override;
  ReadStatus visit_seq(SeqAccess& seq) override;

  std::string_view record, tag;
  std::span<const std::string_view> names;
  std::size_t index = 0;
  Content held;
};

template <class Alternative, class Sink>
void write_tagged(Sink& w, std::string_view tag, std::string_view name, const Alternative& a) {
  w.begin_object();
  w.key(tag);
  w.string(name);
  write_fields(w, a);
  w.end_object();
}

template <Tagged V>
struct Codec<V> {
  using Traits = TaggedTraits<V>;
  static_assert(Traits::names.size() == std::variant_size_v<V>,
                "TaggedTraits<V>::names needs one name per alternative of V");

  static ReadStatus read(Deserializer& de, V& out) {
    TaggedContentVisitor scan(Traits::name, Traits::tag, Traits::names);
    if (auto s = de.deserialize_any(scan); !s) return s;
    ContentDeserializer held(std::move(scan.held));
    auto s =
        read_alternative(held, scan.index, out, std::make_index_sequence<std::variant_size_v<V>>());
    if (!s) return read_fail(de.at_position(std::move(s).error()));
    return s;
  }

  template <class Sink>
  static void write(Sink& w, const V& v) {
    std::visit([&](const auto& a) { write_tagged(w, Traits::tag, Traits::names[v.index()], a); },
               v);
  }

 private:
  template <std::size_t... I>
  static ReadStatus read_alternative(ContentDeserializer& held, std::size_t index, V& out,
                                     std::index_sequence<I...>) {
    ReadStatus result;
    ((index == I ? (result = read_one<I>(held, out), true) : false) || ...);
    return result;
  }

  template <std::size_t I>
  static ReadStatus read_one(ContentDeserializer& held, V& out) {
    using Alternative = std::variant_alternative_t<I, V>;
    Alternative a{};
    if (!RecordTraits<Alternative>::fields().empty()) {
      if (auto s = Codec<Alternative>::read(held, a); !s) return s;
    }
    out = std::move(a);
    return read_ok();
  }
};

}  // namespace kel::json
