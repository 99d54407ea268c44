// Content: a JSON value held exactly as the input gave it, while a tagged
// record waits to learn its variant.
//
// Unlike Value, Content keeps an object's members in input order, repeated
// keys included, and keeps each number in the representation it was read
// with. ContentDeserializer reads a record back out of it by the same rules
// as the other inputs (no positions; leftover array elements are reported as
// "invalid length L, expected M elements in sequence"; variant tags may be
// given as indices; a unit variant accepts null or an empty object).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/deserializer.h"

namespace kel::json {

struct Content;
using ContentSeq = std::vector<Content>;
using ContentMap = std::vector<std::pair<std::string, Content>>;

struct Content {
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, ContentSeq,
               ContentMap>
      data;

  bool is_null() const { return data.index() == 0; }
  Unexpected unexpected() const;
};

// Reads any value of `de` into `out`.
ReadStatus read_content(Deserializer& de, Content& out);

class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(Content&& content) : content_(std::move(content)) {}

  ReadStatus deserialize_any(Visitor& v) override;
  ReadStatus deserialize_bool(Visitor& v) override;
  ReadStatus deserialize_number(Visitor& v) override;
  ReadStatus deserialize_str(Visitor& v) override;
  ReadStatus deserialize_identifier(Visitor& v) override;
  ReadStatus deserialize_unit(Visitor& v) override;
  ReadStatus deserialize_option(Visitor& v) override;
  ReadStatus deserialize_seq(Visitor& v) override;
  ReadStatus deserialize_map(Visitor& v) override;
  ReadStatus deserialize_struct(Visitor& v) override;
  ReadStatus deserialize_enum(Visitor& v) override;
  ReadStatus deserialize_ignored_any() override { return read_ok(); }

 private:
  ReadError wrong_type(const Visitor& v) const {
    return invalid_type(content_.unexpected(), v.expecting());
  }
  Content content_;
};

}  // namespace kel::json
