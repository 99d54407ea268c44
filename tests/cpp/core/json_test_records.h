// Small records that exercise every rule of the record codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"

namespace kel::json::testing {

// Pairs plain record structs with the traits that describe them to the JSON codec. One row list
// produces the Color enumerators, their count and their name table, so those three cannot drift
// apart. Each record's traits hand out a field table that binds member pointers to JSON keys, and
// the alternatives of Shape are joined under a shared tag key. The specializations must be visible
// before code instantiates the codec for these types.
#define KEL_TEST_COLORS(ROW) \
  ROW(red, "red")            \
  ROW(green, "green")        \
  ROW(blue, "blue")
enum class Color { KEL_TEST_COLORS(KEL_ENUMERATOR) };

struct Probe {
  std::string key;
  std::optional<std::uint64_t> count;  // optional without default
  std::vector<std::string> tags;       // defaulted
  bool flag = false;                   // defaulted
  // A default-constructed Probe holds 7 here while a bare std::int32_t{} is 0, so a test can tell
  // which of the two filled a missing level.
  std::int32_t level = 7;              // defaulted
  double ratio = 0;                    // defaulted
  std::optional<Color> color;          // optional, defaulted
  // On common 64-bit platforms std::size_t is the same type as std::uint64_t, so the type alone
  // cannot separate this member from count; the field table marks it with usize_field instead.
  std::size_t size = 0;                // defaulted, named usize
};

// Only defaulted members.
struct Loose {
  std::string name = "none";
  std::uint32_t n = 0;
  std::optional<Value> extra;
};

// Refuses unknown keys.
struct Strict {
  std::string id;
  std::optional<std::string> note;
};

// A record holding a Value and a map, with one alternative key.
struct Holder {
  Value payload;
  std::map<std::string, std::int64_t> weights;
  std::string label;
};

struct Circle {
  double radius = 0;
};
struct Rect {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
struct Dot {};
using Shape = std::variant<Circle, Rect, Dot>;

struct Canvas {
  std::string title;
  std::vector<Shape> shapes;
};

}  // namespace kel::json::testing

namespace kel::json {

template <>
struct EnumTraits<testing::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::size_t enumerators = 0 KEL_TEST_COLORS(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_TEST_COLORS(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<testing::Probe> {
  using R = testing::Probe;
  static constexpr std::string_view name = "Probe";
  static const FieldList<R>& fields() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls share one table. The other records follow the same pattern.
    static const FieldList<R> list = {
        field<&R::key>("key"),
        field<&R::count>("count"),
        field<&R::tags>("tags").with_default(),
        field<&R::flag>("flag").with_default(),
        field<&R::level>("level").with_default(),
        field<&R::ratio>("ratio").with_default(),
        field<&R::color>("color").with_default(),
        usize_field<&R::size>("size").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<testing::Loose> {
  using R = testing::Loose;
  static constexpr std::string_view name = "Loose";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name").with_default(),
        field<&R::n>("n").with_default(),
        field<&R::extra>("extra").with_default().omitted_when_none(),
    };
    return list;
  }
};

template <>
struct RecordTraits<testing::Strict> {
  using R = testing::Strict;
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::id>("id"), field<&R::note>("note")};
    return list;
  }
};

template <>
struct RecordTraits<testing::Holder> {
  using R = testing::Holder;
  static constexpr std::string_view name = "Holder";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::payload>("payload"),
        field<&R::weights>("weights").with_default(),
        field<&R::label>("label").also("name").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<testing::Circle> {
  using R = testing::Circle;
  static constexpr std::string_view name = "Circle";
  // Equals the name in TaggedTraits<Shape>. Rect and Dot repeat it, so renaming the variant means
  // changing it in all four traits.
  static constexpr std::string_view variant_of = "Shape";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::radius>("radius")};
    return list;
  }
};

template <>
struct RecordTraits<testing::Rect> {
  using R = testing::Rect;
  static constexpr std::string_view name = "Rect";
  static constexpr std::string_view variant_of = "Shape";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::w>("w"), field<&R::h>("h").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<testing::Dot> {
  using R = testing::Dot;
  static constexpr std::string_view name = "Dot";
  static constexpr std::string_view variant_of = "Shape";
  static const FieldList<R>& fields() {
    // Dot has no members, so its table is empty and the tag alone identifies it.
    static const FieldList<R> list = {};
    return list;
  }
};

template <>
struct TaggedTraits<testing::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "type";
  // Entries follow the order of the alternatives in Shape: index 0 is Circle and "circle", index 1
  // Rect and "rect", index 2 Dot and "dot". No type is named here, so position is the only link;
  // reordering one list alone would pair names with the wrong alternatives.
  static constexpr auto names = std::to_array<std::string_view>({"circle", "rect", "dot"});
};

template <>
struct RecordTraits<testing::Canvas> {
  using R = testing::Canvas;
  static constexpr std::string_view name = "Canvas";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::title>("title"),
                                      field<&R::shapes>("shapes").with_default()};
    return list;
  }
};

}  // namespace kel::json
