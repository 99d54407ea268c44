// ReadError: why a JSON text, value or held content did not read as the
// requested type, and the builders of its message texts.
//
// Messages are fixed texts that reach callers inside exception messages. A
// failure found in JSON text carries the line and column where the reader
// stood; one found in an already parsed value carries no position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::json {

struct ReadError {
  std::string message;
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;

  bool positioned() const { return line != 0; }
  // The message, followed by " at line L column C" when positioned.
  std::string display() const;
};

// The offending value of an "invalid type" or "invalid value" message.
struct Unexpected {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    sequence,
    map
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;

  static Unexpected null_value() { return {}; }
  static Unexpected of_bool(bool v) {
    return make(Kind::boolean, [&](Unexpected& u) { u.boolean = v; });
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    return make(Kind::unsigned_integer, [&](Unexpected& u) { u.u = v; });
  }
  static Unexpected of_signed(std::int64_t v) {
    return make(Kind::signed_integer, [&](Unexpected& u) { u.i = v; });
  }
  static Unexpected of_float(double v) {
    return make(Kind::floating, [&](Unexpected& u) { u.f = v; });
  }
  static Unexpected of_string(std::string_view v) {
    return make(Kind::string, [&](Unexpected& u) { u.text = v; });
  }
  static Unexpected sequence() {
    return make(Kind::sequence, [](Unexpected&) {});
  }
  static Unexpected map() {
    return make(Kind::map, [](Unexpected&) {});
  }

  // "null", "boolean `true`", "integer `-1`", "floating point `1.0`",
  // "string \"abc\"", "sequence", "map".
  std::string describe() const;

 private:
  template <class Fill>
  static Unexpected make(Kind kind, Fill fill) {
    Unexpected u;
    u.kind = kind;
    fill(u);
    return u;
  }
};

// Content failures (no position until the reader attaches one).
ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::uint64_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError custom_error(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct X with N elements" / "... with 1 element".
std::string with_elements(std::string_view prefix, std::size_t count);

}  // namespace kel::json
