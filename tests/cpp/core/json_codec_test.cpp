/*
 * Pins the JSON record codec by its visible results: each input is read into a record, and either
 * the record written back or the full error text is compared. Records are read by two routes,
 * straight from text, where errors carry a line and column, and from an already parsed value,
 * where they carry none. Tables of cases cover plain records, name enumerations, lists and tagged
 * variants. Two small variants declared midway, one nested in the other, exercise content that is
 * held before it is decoded. The last test checks the writer by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_test_records.h"

namespace kel::json::testing {
namespace {

// "ok <record written back>" or "error <message with position>".
template <class T>
std::string from_text(std::string_view text) {
  // A success is written back, so a passing case covers the reader, the defaults it filled in and
  // the compact writer together.
  auto r = read_text<T>(text);
  return r ? "ok " + write_compact(*r) : "error " + r.error().display();
}

template <class T>
std::string from_value(std::string_view text) {
  auto v = parse_value(text);
  // A distinct prefix keeps malformed test input from being mistaken for an error of read_value,
  // which is what these cases are about.
  if (!v) return "bad test input: " + v.error().display();
  auto r = read_value<T>(std::move(*v));
  return r ? "ok " + write_compact(*r) : "error " + r.error().display();
}

struct Case {
  std::string input;
  std::string expected;
};

// nested(2, "1") gives "[[1]]"; with no inner text the innermost array is empty.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The end of a written Probe from `tags` on, closing brace included, when none of these fields was
// given. Callers put `key` and `count` in front.
constexpr std::string_view kProbeDefaults =
    R"("tags":[],"flag":false,"level":7,"ratio":0.0,"color":null,"size":0})";

TEST(RecordFromText, ObjectFormPresenceAndPositions) {
  const std::string ok_a =
      std::string(R"(ok {"key":"a","count":null,)") + std::string(kProbeDefaults);
  // Columns count from 1 and usually name the last byte read: in {"key":"a","count":-1} the number
  // fills columns 20 and 21, so the error says 21. A wrong container is reported before its
  // bracket is consumed: the brace after "tags": is at 19, the error at 18. A repeated key is
  // reported just before its colon, so a blank there moves the column from 16 to 17. An explicit
  // null counts as a first occurrence.
  const Case cases[] = {
      {R"({"key":"a"})", ok_a},
      {"{\"key\":\"a\"} \t\r\n", ok_a},
      {"{}", "error missing field `key` at line 1 column 2"},
      {"{} ", "error missing field `key` at line 1 column 2"},
      {"{\n  \"count\": 1\n}", "error missing field `key` at line 3 column 1"},
      {R"({"Key":"a"})", "error missing field `key` at line 1 column 11"},
      {R"({"k\u0065y":"a"})", ok_a},
      {R"({"count":null,"key":"a","count":1})",
       "error duplicate field `count` at line 1 column 31"},
      {R"({"key":"a","key" :"b"})", "error duplicate field `key` at line 1 column 17"},
      {R"({"key":"a","count":-1})",
       "error invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"key":"a","count":1.0})",
       "error invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
      {R"({"key":"a","level":2147483648})",
       "error invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {R"({"key":"a","size":-1})",
       "error invalid value: integer `-1`, expected usize at line 1 column 20"},
      {R"({"key":"a","size":2.5e3})",
       "error invalid type: floating point `2500.0`, expected usize at line 1 column 23"},
      {R"({"key":"a","count":18446744073709551616})",
       "error invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
       "39"},
      {R"({"key":"a","count":-0})",
       "error invalid type: floating point `-0.0`, expected u64 at line 1 column 21"},
      {R"({"key":"a","ratio":3})",
       R"(ok {"key":"a","count":null,"tags":[],"flag":false,"level":7,"ratio":3.0,"color":null,"size":0})"},
      {R"({"key":7})", "error invalid type: integer `7`, expected a string at line 1 column 8"},
      {R"({"key":"a","flag":"yes"})",
       "error invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {R"({"key":"a","tags":{}})",
       "error invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"key":"a","tags":"x"})",
       "error invalid type: string \"x\", expected a sequence at line 1 column 21"},
      {R"({"key":"a","flag":nul})", "error expected ident at line 1 column 22"},
      {R"({"key":"a","count":nulL})", "error expected ident at line 1 column 23"},
      {R"({"key":"a",})", "error trailing comma at line 1 column 12"},
      {R"({"key":"a" "x":1})", "error expected `,` or `}` at line 1 column 12"},
      {R"({"key" "a"})", "error expected `:` at line 1 column 8"},
      {R"({1:2})", "error key must be a string at line 1 column 2"},
      {"[\"a\"]",
       "error invalid length 1, expected struct Probe with 8 elements at line 1 column 5"},
      {"[\"a\", null]",
       std::string(R"(ok {"key":"a","count":null,)") + std::string(kProbeDefaults)},
      {"[\"a\", 3, [\"t\"], true, 1, 0.5, \"blue\", 4]",
       R"(ok {"key":"a","count":3,"tags":["t"],"flag":true,"level":1,"ratio":0.5,"color":"blue","size":4})"},
      {"[\"a\", 3, [\"t\"], true, 1, 0.5, \"blue\", 4, 5]",
       "error trailing characters at line 1 column 42"},
      {"[\"a\", 3, [\"t\"], true, 1, 0.5, \"blue\", 4,]",
       "error trailing comma at line 1 column 41"},
      {"\"a\"", "error invalid type: string \"a\", expected struct Probe at line 1 column 3"},
      {"3", "error invalid type: integer `3`, expected struct Probe at line 1 column 1"},
      {"", "error EOF while parsing a value at line 1 column 0"},
      {"{\"key\":\"a\"} x", "error trailing characters at line 1 column 13"},
  };
  // Array cases follow declaration order. `count` may be missing from an object but not from an
  // array: ["a"] fails, while ["a", null] passes and defaults the other six fields. Integers past
  // 64 bits and -0 are taken as floating point, which is why u64 refuses them by type and not by
  // value.
  for (const auto& c : cases) EXPECT_EQ(from_text<Probe>(c.input), c.expected) << c.input;
}

TEST(RecordFromText, NameEnumerationForms) {
  // A name may stand alone or as the single key of an object whose value is null. Names are
  // case-sensitive, and a second key is refused right after the first value, at column 30, before
  // the comma is consumed.
  const Case cases[] = {
      {R"({"key":"a","color":"green"})", "green"},
      {R"({"key":"a","color":{"blue":null}})", "blue"},
      {R"({"key":"a","color":"Green"})",
       "error unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 26"},
      {R"({"key":"a","color":1})", "error expected value at line 1 column 20"},
      {R"({"key":"a","color":{"blue":1}})",
       "error invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"key":"a","color":{}})", "error expected value at line 1 column 21"},
      {R"({"key":"a","color":{"red":null,"x":1}})", "error expected value at line 1 column 30"},
      {R"({"key":"a","color":{1:null}})",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {R"({"key":"a","color":{"red":null)",
       "error EOF while parsing an object at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Probe>(c.input);
    // Dereferencing the optional colour relies on each successful case in the table setting it.
    const std::string got = r ? std::string(enum_name(*r->color)) : "error " + r.error().display();
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(RecordFromText, UnknownKeysAndNesting) {
  // 200 levels is well past the limit that applies to values which are kept; it shows that
  // skipping an unknown key is not bound by it.
  const std::string deep = nested(200, "1");
  const std::string at_limit = nested(127);
  // Skipped values still have to be well-formed JSON: a trailing comma, a leading zero or an
  // unknown escape under an unknown key fails the whole read.
  const Case cases[] = {
      {R"({"key":"a","other":[{"x":[1,{"y":null}]},"s",-1.5e3]})", "ok"},
      {R"({"key":"a","other":[1,]})", "error expected value at line 1 column 23"},
      {R"({"key":"a","other":[1 2]})", "error expected `,` or `]` at line 1 column 23"},
      {R"({"key":"a","other":{"x" 1}})", "error expected `:` at line 1 column 25"},
      {R"({"key":"a","other":01})", "error invalid number at line 1 column 21"},
      {R"({"key":"a","other":"\q"})", "error invalid escape at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Probe>(c.input);
    EXPECT_EQ(r ? std::string("ok") : "error " + r.error().display(), c.expected) << c.input;
  }
  EXPECT_TRUE(read_text<Probe>(R"({"key":"a","skipped":)" + deep + "}").ok());
  // The same depth fails once the value is kept. The prefix takes 11 columns and its object is
  // level 1, so 126 brackets fit and the 127th, at column 11 + 127 = 138, would be level 128.
  EXPECT_EQ(from_text<Holder>(R"({"payload":)" + deep + "}"),
            "error recursion limit exceeded at line 1 column 138");
  EXPECT_EQ(from_text<Value>(at_limit), "ok " + at_limit);
  // Without an enclosing object 127 brackets pass, as the line above shows, and the 128th is
  // refused at its own column.
  EXPECT_EQ(from_text<Value>(nested(128)), "error recursion limit exceeded at line 1 column 128");
}

TEST(RecordFromText, RefusedUnknownKeysAndAlternatives) {
  // Strict refuses unknown keys where Probe skips them. As with duplicates, the error comes just
  // before the colon, so the blank in the last case adds one column.
  const Case cases[] = {
      {R"({"id":"x","note":null})", R"(ok {"id":"x","note":null})"},
      {R"({"id":"x","Note":1})",
       "error unknown field `Note`, expected `id` or `note` at line 1 column 16"},
      {R"({"id":"x","Note" :1})",
       "error unknown field `Note`, expected `id` or `note` at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Strict>(c.input), c.expected) << c.input;
  // `name` is read as another spelling of `label`: giving both is a duplicate, reported under
  // `label`, and the output uses `label`. Inside a free-form payload or the weights map a repeated
  // key is no error; the last value wins, and payload keys come back sorted.
  const Case holders[] = {
      {R"({"payload":{"b":1,"a":[1.0,-2,"s"],"b":2},"name":"n"})",
       R"(ok {"payload":{"a":[1.0,-2,"s"],"b":2},"weights":{},"label":"n"})"},
      {R"({"payload":null,"label":"l","name":"n"})",
       "error duplicate field `label` at line 1 column 34"},
      {R"({"label":"l"})", "error missing field `payload` at line 1 column 13"},
      {R"({"payload":1,"weights":{"x":1,"x":-2}})",
       R"(ok {"payload":1,"weights":{"x":-2},"label":""})"},
      {R"({"payload":1,"weights":[]})",
       "error invalid type: sequence, expected a map at line 1 column 23"},
  };
  for (const auto& c : holders) EXPECT_EQ(from_text<Holder>(c.input), c.expected) << c.input;
}

TEST(RecordFromText, AllDefaultedRecordsAndLists) {
  // With a default for each field, both {} and [] are complete records. `extra` shows up in the
  // output only in the case that supplies it. 4294967296 is 2^32, one more than u32 holds.
  const Case cases[] = {
      {"{}", R"(ok {"name":"none","n":0})"},
      {"[]", R"(ok {"name":"none","n":0})"},
      {R"(["x", 4, {"k":true}])", R"(ok {"name":"x","n":4,"extra":{"k":true}})"},
      {"{} x", "error trailing characters at line 1 column 4"},
      {R"({"n":4294967296})",
       "error invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Loose>(c.input), c.expected) << c.input;
  // The one-element array works here, unlike for Probe, because the fields after the first can all
  // be defaulted.
  EXPECT_EQ(from_text<std::vector<Loose>>(R"([{}, ["y"]])"),
            R"(ok [{"name":"none","n":0},{"name":"y","n":0}])");
  // Column 0 because the error is raised before the brace, the first byte, is consumed.
  EXPECT_EQ(from_text<std::vector<Loose>>("{}"),
            "error invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(from_text<std::vector<Loose>>(" [1]"),
            "error invalid type: integer `1`, expected struct Loose at line 1 column 3");
  // The character before the bracket is a line feed: the end of line 1.
  EXPECT_EQ(from_text<std::vector<Loose>>("\n{}"),
            "error invalid type: map, expected a sequence at line 1 column 1");
}

TEST(TaggedRecord, FromText) {
  // The tag may come after other fields, so the fields are held until it is known. Errors in the
  // held fields then point at the record's closing brace: for "w":-1 the number ends at column 44
  // but the error says 45. Errors in the tag itself are raised while reading it, such as `oval` at
  // column 37, where its closing quote stands.
  const Case cases[] = {
      {R"({"title":"t","shapes":[{"radius":2,"type":"circle"},{"type":"dot","x":[1]},["rect",3]]})",
       R"(ok {"title":"t","shapes":[{"type":"circle","radius":2.0},{"type":"dot"},{"type":"rect","w":3,"h":0}]})"},
      {R"({"title":"t","shapes":[[]]})", "error missing field `type` at line 1 column 25"},
      {R"({"title":"t","shapes":[{"w":1}]})", "error missing field `type` at line 1 column 30"},
      {R"({"title":"t","shapes":[{"type":1}]})",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 32"},
      {R"({"title":"t","shapes":[{"type":"oval","w":1}]})",
       "error unknown variant `oval`, expected one of `circle`, `rect`, `dot` at line 1 column 37"},
      {R"({"title":"t","shapes":[{"type":"rect","type":"dot"}]})",
       "error duplicate field `type` at line 1 column 44"},
      {R"({"title":"t","shapes":[{"type":"rect"}]})",
       "error missing field `w` at line 1 column 38"},
      {R"({"title":"t","shapes":[["rect"]]})",
       "error invalid length 0, expected struct variant Shape::Rect with 2 elements at line 1 "
       "column 31"},
      {R"({"title":"t","shapes":[["rect",1,2,3]]})",
       "error invalid length 3, expected 2 elements in sequence at line 1 column 37"},
      {R"({"title":"t","shapes":[{"type":"rect","w":-1}]})",
       "error invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"title":"t","shapes":["circle"]})",
       "error invalid type: string \"circle\", expected internally tagged enum Shape at line 1 "
       "column 31"},
      {R"({"title":"t","shapes":[{"type":"rect","w":1,"w":2}]})",
       "error duplicate field `w` at line 1 column 50"},
  };
  // In array form the tag comes first and is not counted: ["rect"] has length 0 and ["rect",1,2,3]
  // has length 3. Here one element is enough after the tag, since `h` defaults to 0.
  for (const auto& c : cases) EXPECT_EQ(from_text<Canvas>(c.input), c.expected) << c.input;
}

TEST(TaggedRecord, FromValue) {
  // The repeated `type` that text reading refuses is accepted here: parsing into a value has
  // already let the last one, circle, replace the first.
  const Case cases[] = {
      {R"({"type":"rect","w":1,"h":2})", R"(ok {"type":"rect","w":1,"h":2})"},
      {R"({"type":"rect","type":"circle","radius":1})", R"(ok {"type":"circle","radius":1.0})"},
      {R"(["rect",1,2,3])", "error invalid length 3, expected 2 elements in sequence"},
      {R"({"type":true})", "error invalid type: boolean `true`, expected variant identifier"},
      {"null", "error invalid type: null, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value<Shape>(c.input), c.expected) << c.input;
}

TEST(RecordFromValue, KeysInAscendingOrderAndNoPositions) {
  // A parsed object is walked in key order, not text order, which decides the error reported
  // first: in the second case `key` sorts before `tags`, so its 3 is refused although the bad tag
  // list was written earlier.
  const Case cases[] = {
      {R"({"count":1.5,"key":3})", "error invalid type: floating point `1.5`, expected u64"},
      {R"({"tags":[1],"key":3})", "error invalid type: integer `3`, expected a string"},
      {R"(["a",1,[],false,0,0,null,0,9])",
       "error invalid length 9, expected fewer elements in array"},
      {R"({"key":"a","color":{}})", "error invalid value: map, expected map with a single key"},
      {R"({"key":"a","color":{"red":null,"blue":null}})",
       "error invalid value: map, expected map with a single key"},
      {R"({"key":"a","color":{"red":1}})", "error invalid type: integer `1`, expected unit"},
      {R"({"key":"a","color":2})", "error invalid type: integer `2`, expected string or map"},
      {R"({"key":"a","size":-1})", "error invalid value: integer `-1`, expected usize"},
  };
  // Enumeration errors are worded differently on this route: an empty object asks for a map with a
  // single key, where text reading says "expected value".
  for (const auto& c : cases) EXPECT_EQ(from_value<Probe>(c.input), c.expected) << c.input;
}

// Name enumerations nested in held content take names only (an integer is refused),
// and accept an empty object as the unit value.
struct Paint {
  Color color = Color::red;
};
// Has the same field as Paint, so the content cannot tell the two apart and the tag alone decides.
struct Fill {
  Color color = Color::red;
};

}  // namespace
}  // namespace kel::json::testing

namespace kel::json {
// Specialisations have to stand in the template's namespace or one around it, and before their
// first use, so the unnamed namespace is closed here. Its types can still be named through
// `testing::`.
template <>
struct RecordTraits<testing::Paint> {
  using R = testing::Paint;
  static constexpr std::string_view name = "Paint";
  static constexpr std::string_view variant_of = "Brush";
  static const FieldList<R>& fields() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const FieldList<R> list = {field<&R::color>("color")};
    return list;
  }
};
template <>
struct RecordTraits<testing::Fill> {
  using R = testing::Fill;
  static constexpr std::string_view name = "Fill";
  static constexpr std::string_view variant_of = "Brush";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::color>("color")};
    return list;
  }
};
template <>
struct TaggedTraits<std::variant<testing::Paint, testing::Fill>> {
  static constexpr std::string_view name = "Brush";
  static constexpr std::string_view tag = "type";
  // The order must match the variant's alternatives: position 0 is Paint and 1 is Fill, and held
  // content may select by that number.
  static constexpr auto names = std::to_array<std::string_view>({"paint", "fill"});
};
}  // namespace kel::json

namespace kel::json::testing {
namespace {

using Brush = std::variant<Paint, Fill>;

// A tagged record inside held content (inside another tagged record).
struct Outer {
  // Being a field of a tagged record, the brush is held with the rest of Outer's content before
  // its own tag is looked at.
  Brush brush;
};
}  // namespace
}  // namespace kel::json::testing

namespace kel::json {
template <>
struct RecordTraits<testing::Outer> {
  using R = testing::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr std::string_view variant_of = "Wrap";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::brush>("brush")};
    return list;
  }
};
template <>
struct TaggedTraits<std::variant<testing::Outer>> {
  static constexpr std::string_view name = "Wrap";
  // Differs from the inner tag `type`, so a case shows at once which level it is exercising.
  static constexpr std::string_view tag = "kind";
  static constexpr auto names = std::to_array<std::string_view>({"outer"});
};
}  // namespace kel::json

namespace kel::json::testing {
namespace {

TEST(TaggedRecord, HeldContentRules) {
  using Wrap = std::variant<Outer>;
  // Held content accepts an index as the tag: 1 picks `fill` and 2 is out of range, whereas a tag
  // read directly from text must be a string. Positions are those of the outermost closing brace:
  // with "type":2 the digit is at column 33, the inner brace at 34 and the reported one at 35.
  const Case cases[] = {
      {R"({"kind":"outer","brush":{"type":1,"color":"blue"}})",
       R"(ok {"kind":"outer","brush":{"type":"fill","color":"blue"}})"},
      {R"({"kind":"outer","brush":{"type":2}})",
       "error invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 35"},
      {R"({"kind":"outer","brush":{"type":"paint","color":{"green":{}}}})",
       R"(ok {"kind":"outer","brush":{"type":"paint","color":"green"}})"},
      {R"({"kind":"outer","brush":{"type":"paint","color":1}})",
       "error invalid type: integer `1`, expected string or map at line 1 column 51"},
      {R"({"kind":"outer","brush":{"type":"paint","color":{"green":1}}})",
       "error invalid type: integer `1`, expected unit at line 1 column 61"},
      {R"({"kind":"outer","brush":{"type":"paint","color":{}}})",
       "error invalid value: map, expected map with a single key at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Wrap>(c.input), c.expected) << c.input;
}

TEST(RecordWriter, DeclarationOrderPrettyAndValue) {
  Probe p;
  p.key = "k";
  p.tags = {"a", "b"};
  // Small enough to be written with an exponent, as 1e-6, in both the pretty and the compact form.
  p.ratio = 0.000001;
  EXPECT_EQ(write_pretty(p),
            "{\n  \"key\": \"k\",\n  \"count\": null,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"flag\": false,\n  \"level\": 7,\n  \"ratio\": 1e-6,\n  \"color\": null,\n  "
            "\"size\": 0\n}");
  // The tag is no member of Rect; the writer puts it ahead of the fields.
  Canvas c{"t", {Rect{1, 2}}};
  EXPECT_EQ(
      write_pretty(c),
      "{\n  \"title\": \"t\",\n  \"shapes\": [\n    {\n      \"type\": \"rect\",\n      \"w\": 1,\n"
      "      \"h\": 2\n    }\n  ]\n}");
  // An empty list stays on one line as [], even in pretty form.
  EXPECT_EQ(write_pretty(Canvas{"t", {}}), "{\n  \"title\": \"t\",\n  \"shapes\": []\n}");
  // Going through a value loses declaration order: the keys come out sorted, with `color` first
  // and `tags` last.
  EXPECT_EQ(
      to_compact(to_value(p)),
      R"({"color":null,"count":null,"flag":false,"key":"k","level":7,"ratio":1e-6,"size":0,"tags":["a","b"]})");
}

}  // namespace
}  // namespace kel::json::testing
