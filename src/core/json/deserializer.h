// The reading model shared by every JSON input: a Deserializer is one value
// of some input (JSON text, a parsed Value, or held content); a Visitor says
// what the caller expects and receives what the input holds.
//
// A Deserializer is asked for the kind of value the caller wants
// (`deserialize_str`, `deserialize_struct`, ...); it checks the input, and
// hands what it finds to the matching `visit_*` of the Visitor. A visit_* that
// the Visitor does not override fails with "invalid type: <found>, expected
// <the visitor's expectation>". Arrays and objects are walked through
// SeqAccess and MapAccess, name enumerations through EnumAccess.
//
// Each input source reproduces the same order of checks and messages; only
// the text source attaches positions. Nothing here allocates per value
// beyond what the visitor keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/read_error.h"
#include "core/result.h"

namespace kel::json {

using ReadStatus = Result<void, ReadError>;
template <class T>
using ReadResult = Result<T, ReadError>;

inline ReadStatus read_ok() {
  return {};
}
inline Err<ReadError> read_fail(ReadError e) {
  return Err<ReadError>{std::move(e)};
}

// A non-owning reference to a callable, for the element and value readers
// handed to SeqAccess and MapAccess.
template <class Signature>
class FnRef;
template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
      FnRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class Deserializer;
class SeqAccess;
class MapAccess;
class EnumAccess;

using ReadFn = FnRef<ReadStatus(Deserializer&)>;

class Visitor {
 public:
  virtual ~Visitor() = default;
  // The phrase after "expected" in a type error, e.g. "a string".
  virtual std::string expecting() const = 0;

  virtual ReadStatus visit_bool(bool v);
  virtual ReadStatus visit_u64(std::uint64_t v);
  virtual ReadStatus visit_i64(std::int64_t v);
  virtual ReadStatus visit_f64(double v);
  virtual ReadStatus visit_str(std::string_view v);
  // A string the visitor may take over (avoids a copy where the input owns it).
  virtual ReadStatus visit_string(std::string&& v) { return visit_str(v); }
  virtual ReadStatus visit_unit();  // JSON null
  virtual ReadStatus visit_none() { return visit_unit(); }
  virtual ReadStatus visit_some(Deserializer& inner);
  virtual ReadStatus visit_seq(SeqAccess& seq);
  virtual ReadStatus visit_map(MapAccess& map);
  virtual ReadStatus visit_enum(EnumAccess& data);

 protected:
  ReadError wrong_type(const Unexpected& found) const { return invalid_type(found, expecting()); }
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element with `read`; false when the sequence has ended.
  virtual ReadResult<bool> next_element(ReadFn read) = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // Reads the next key into `key`; false when the map has ended.
  virtual ReadResult<bool> next_key(std::string& key) = 0;
  // Reads the value of the key just read.
  virtual ReadStatus next_value(ReadFn read) = 0;
};

// The variant of a name enumeration: its identifier, then its (absent) content.
class EnumAccess {
 public:
  virtual ~EnumAccess() = default;
  // Deserializes the variant identifier (with deserialize_identifier).
  virtual ReadStatus variant(Visitor& identifier) = 0;
  // After `variant`: checks that the variant carries no data.
  virtual ReadStatus unit_variant() = 0;
};

class Deserializer {
 public:
  virtual ~Deserializer() = default;
  virtual ReadStatus deserialize_any(Visitor& v) = 0;
  virtual ReadStatus deserialize_bool(Visitor& v) = 0;
  virtual ReadStatus deserialize_number(Visitor& v) = 0;  // every integer and float type
  virtual ReadStatus deserialize_str(Visitor& v) = 0;
  virtual ReadStatus deserialize_identifier(Visitor& v) = 0;
  virtual ReadStatus deserialize_unit(Visitor& v) = 0;
  virtual ReadStatus deserialize_option(Visitor& v) = 0;
  virtual ReadStatus deserialize_seq(Visitor& v) = 0;
  virtual ReadStatus deserialize_map(Visitor& v) = 0;
  virtual ReadStatus deserialize_struct(Visitor& v) = 0;
  virtual ReadStatus deserialize_enum(Visitor& v) = 0;
  virtual ReadStatus deserialize_ignored_any() = 0;
  // Attaches the current position to a failure that has none (text input);
  // other inputs return it unchanged.
  virtual ReadError at_position(ReadError e) { return e; }
};

}  // namespace kel::json

namespace kel::json {

// Accepts only null ("unit"): the data of a name enumeration's variant.
struct UnitVisitor final : Visitor {
  std::string expecting() const override { return "unit"; }
  ReadStatus visit_unit() override { return read_ok(); }
};

}  // namespace kel::json
