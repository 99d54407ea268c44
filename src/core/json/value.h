// Value: the one generic JSON value of the system.
//
// `nlohmann::json` with objects in a std::map, so an object's keys are held
// once each, in ascending byte order. Numbers keep their representation:
// non-negative integers unsigned, negative integers signed, everything else
// a 64-bit float. Equality is the system's strict equality (`strict_equal`):
// 1 and 1.0 differ. Never use nlohmann's operator== or dump() for what the
// system compares or returns; the writers in writer.h give the system's text.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json/deserializer.h"
#include "core/json/value_fwd.h"

namespace kel::json {

// Same kind and same content; numbers only in the same representation.
bool strict_equal(const Value& a, const Value& b);

// The "found" description of a value in type errors.
Unexpected unexpected_of(const Value& v);

// Reads any value of `de` into `out` (objects keep the last of repeated keys).
ReadStatus read_any_value(Deserializer& de, Value& out);

// Reads a record from an already parsed value, which it consumes. Arrays with
// elements left over fail with "invalid length N, expected fewer elements in
// array"; failures carry no position.
class ValueDeserializer final : public Deserializer {
 public:
  explicit ValueDeserializer(Value&& value) : value_(std::move(value)) {}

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
  ReadStatus deserialize_ignored_any() override { return read_ok(); }

 private:
  ReadError wrong_type(const Visitor& v) const {
    return invalid_type(unexpected_of(value_), v.expecting());
  }
  Value value_;
};

}  // namespace kel::json
