// TextDeserializer: reads JSON text (RFC 8259) as it is parsed.
//
// Guarantees: the first problem met in text order is reported, with the
// system's message texts and " at line L column C" positions (columns count
// bytes from 1; column 0 when nothing was consumed). Arrays and objects that
// are read nest at most 127 deep ("recursion limit exceeded" at the 128th
// opening bracket); values that are skipped are only checked for
// well-formedness, iteratively, without a depth limit. Strings must be valid
// UTF-8 ("invalid unicode code point" otherwise). Malformed input of any kind
// yields an error, never a crash; memory stays proportional to the input.
//
// Not thread-safe; one instance reads one text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/deserializer.h"

namespace kel::json {

class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : text_(text) {}

  ReadStatus deserialize_any(Visitor& v) override;
  ReadStatus deserialize_bool(Visitor& v) override;
  ReadStatus deserialize_number(Visitor& v) override;
  ReadStatus deserialize_str(Visitor& v) override;
  ReadStatus deserialize_identifier(Visitor& v) override { return deserialize_str(v); }
  ReadStatus deserialize_unit(Visitor& v) override;
  ReadStatus deserialize_option(Visitor& v) override;
  ReadStatus deserialize_seq(Visitor& v) override;
  ReadStatus deserialize_map(Visitor& v) override;
  ReadStatus deserialize_struct(Visitor& v) override;
  ReadStatus deserialize_enum(Visitor& v) override;
  ReadStatus deserialize_ignored_any() override { return ignore_value(); }
  ReadError at_position(ReadError e) override { return fix_position(std::move(e)); }

  // After the top-level value: only whitespace may remain.
  ReadStatus end();

 private:
  friend class TextSeqAccess;
  friend class TextMapAccess;
  friend class TextEnumAccess;
  enum class Number { u64, i64, f64 };
  struct ParsedNumber {
    Number kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };

  // Position helpers: `error` points at the last consumed byte, `peek_error`
  // at the next one.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;
  ReadError fix_position(ReadError e) const;
  ReadError position_at(std::size_t index, std::string message) const;

  bool at_end() const { return index_ >= text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[index_]); }
  int peek_or_null() const { return at_end() ? 0 : peek(); }
  void eat() { ++index_; }
  int next() { return at_end() ? -1 : static_cast<unsigned char>(text_[index_++]); }
  int skip_whitespace();

  ReadStatus parse_ident(std::string_view rest);
  ReadResult<ParsedNumber> parse_number(bool positive);
  ReadResult<double> parse_float_tail(bool positive, std::size_t start);
  ReadStatus visit_number(const ParsedNumber& n, Visitor& v);
  ReadStatus visit_value(int first, Visitor& v);
  ReadStatus read_typed(Visitor& v, bool (*accepts)(int));
  Unexpected unexpected_number(const ParsedNumber& n) const;
  ReadResult<std::string_view> parse_string();  // after the opening quote
  ReadStatus parse_escape();
  ReadResult<std::uint16_t> decode_hex_escape();
  ReadError peek_invalid_type(const Visitor& v);

  ReadStatus enter_nested();  // takes one unit of the nesting budget
  void leave_nested() { ++remaining_depth_; }
  ReadStatus end_seq();
  ReadStatus end_map();
  ReadStatus read_seq_body(Visitor& v);
  ReadStatus read_map_body(Visitor& v);
  ReadStatus parse_object_colon();
  struct NextMember {
    bool end;
    int first_byte;
  };
  ReadResult<NextMember> next_member(char close, bool& first);

  ReadStatus ignore_value();
  ReadStatus ignore_number();
  ReadStatus ignore_string();
  ReadStatus ignore_escape();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

}  // namespace kel::json
