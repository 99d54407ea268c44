/*
 * Turns deserializer events into a generic Value tree, and a finished tree back into events.
 * read_any_value drives a deserializer with a visitor that fills the tree, and it is called again
 * for each nested element. ValueDeserializer goes the other way and is destructive: strings,
 * elements and member values are moved out of value_ as the visitor receives them, so one instance
 * serves one read. Array and object walks end by checking that the visitor took everything.
 */
#include "core/json/value.h"

#include <optional>

namespace kel::json {
namespace {

struct ValueVisitor final : Visitor {
  explicit ValueVisitor(Value& out) : out(out) {}
  std::string expecting() const override { return "any valid JSON value"; }
  ReadStatus visit_bool(bool v) override { return set(v); }
  ReadStatus visit_u64(std::uint64_t v) override { return set(v); }
  ReadStatus visit_i64(std::int64_t v) override {
    // A signed 5 is stored as unsigned 5, so equal integers have one representation whichever
    // callback delivers them.
    if (v >= 0) return set(static_cast<std::uint64_t>(v));
    return set(v);
  }
  ReadStatus visit_f64(double v) override { return set(v); }
  ReadStatus visit_str(std::string_view v) override { return set(std::string(v)); }
  ReadStatus visit_string(std::string&& v) override { return set(std::move(v)); }
  ReadStatus visit_unit() override { return set(nullptr); }
  // An option leaves no trace in the tree: the inner value is read into the same slot.
  ReadStatus visit_some(Deserializer& inner) override { return read_any_value(inner, out); }
  ReadStatus visit_seq(SeqAccess& seq) override {
    out = Value::array();
    for (;;) {
      // A fresh item each round, since the previous one was moved into the array. After an error
      // `out` keeps the elements read so far.
      Value item;
      auto more = seq.next_element([&](Deserializer& de) { return read_any_value(de, item); });
      if (!more) return read_fail(std::move(more).error());
      if (!*more) return read_ok();
      out.get_ref<Value::array_t&>().push_back(std::move(item));
    }
  }
  ReadStatus visit_map(MapAccess& map) override {
    out = Value::object();
    auto& object = out.get_ref<Value::object_t&>();
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return read_fail(std::move(more).error());
      if (!*more) return read_ok();
      // Read in its place; a repeated key starts afresh (the last one wins).
      auto [slot, fresh] = object.try_emplace(std::move(key));
      if (!fresh) slot->second = nullptr;
      // std::map nodes do not move, so the nested read can fill the slot directly through this
      // reference.
      Value& item = slot->second;
      if (auto s = map.next_value([&](Deserializer& de) { return read_any_value(de, item); }); !s) {
        return s;
      }
    }
  }
  template <class T>
  ReadStatus set(T&& v) {
    out = std::forward<T>(v);
    return read_ok();
  }
  Value& out;
};

// Hands out elements in index order, moving each into its own deserializer. The array keeps its
// size and next_ alone records progress, so finished() still works on emptied slots.
class ValueSeqAccess final : public SeqAccess {
 public:
  explicit ValueSeqAccess(Value::array_t& items) : items_(items) {}
  ReadResult<bool> next_element(ReadFn read) override {
    if (next_ == items_.size()) return false;
    ValueDeserializer de(std::move(items_[next_++]));
    if (auto s = read(de); !s) return read_fail(std::move(s).error());
    return true;
  }
  bool finished() const { return next_ == items_.size(); }

 private:
  Value::array_t& items_;
  std::size_t next_ = 0;
};

// next_key shows the current member without advancing; next_value takes its value and moves on. A
// value may thus be taken only after next_key returned true, and finished() stays false while the
// last key has been read but its value has not.
class ValueMapAccess final : public MapAccess {
 public:
  explicit ValueMapAccess(Value::object_t& members) : it_(members.begin()), end_(members.end()) {}
  ReadResult<bool> next_key(std::string& key) override {
    if (it_ == end_) return false;
    key = it_->first;
    return true;
  }
  ReadStatus next_value(ReadFn read) override {
    ValueDeserializer de(std::move(it_->second));
    ++it_;
    return read(de);
  }
  bool finished() const { return it_ == end_; }

 private:
  Value::object_t::iterator it_, end_;
};

// The visitor's own error comes first; after a success, leftover elements are an error. If a
// visitor takes two of three elements, the message carries length 3, the full size, not the one
// left over.
ReadStatus visit_array(Value& value, Visitor& v) {
  auto& items = value.get_ref<Value::array_t&>();
  const std::size_t length = items.size();
  ValueSeqAccess access(items);
  if (auto s = v.visit_seq(access); !s) return s;
  if (!access.finished()) return read_fail(invalid_length(length, "fewer elements in array"));
  return read_ok();
}

ReadStatus visit_object(Value& value, Visitor& v) {
  auto& members = value.get_ref<Value::object_t&>();
  const std::size_t length = members.size();
  ValueMapAccess access(members);
  if (auto s = v.visit_map(access); !s) return s;
  if (!access.finished()) return read_fail(invalid_length(length, "fewer elements in map"));
  return read_ok();
}

ReadStatus visit_number(const Value& value, Visitor& v) {
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 maximum as signed would turn it negative.
  if (value.is_number_unsigned()) return v.visit_u64(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return v.visit_u64(static_cast<std::uint64_t>(i));
    return v.visit_i64(i);
  }
  return v.visit_f64(value.get<double>());
}

// Holds one variant name and, for the object form, its data. variant() moves the name out, so it
// can be called once.
class ValueEnumAccess final : public EnumAccess {
 public:
  ValueEnumAccess(std::string name, std::optional<Value> data)
      : name_(std::move(name)), data_(std::move(data)) {}
  ReadStatus variant(Visitor& identifier) override {
    return identifier.visit_string(std::move(name_));
  }
  ReadStatus unit_variant() override {
    // A bare string has no data and passes; with data, {"A":null} passes while {"A":1} fails in
    // deserialize_unit.
    if (!data_) return read_ok();
    ValueDeserializer de(std::move(*data_));
    UnitVisitor unit;
    return de.deserialize_unit(unit);
  }

 private:
  std::string name_;
  std::optional<Value> data_;
};

}  // namespace

bool strict_equal(const Value& a, const Value& b) {
  // Numbers go before the type comparison below, since a signed 1 and an unsigned 1 differ in
  // type() yet count as equal.
  if (a.is_number() && b.is_number()) {
    const bool a_float = a.is_number_float(), b_float = b.is_number_float();
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    const bool a_negative =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Without this check a signed -1, read as uint64, would equal 18446744073709551615.
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!strict_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps iterate in the same key order, so equal objects match step by step; the size
      // check above keeps j in range.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      // Kinds are equal and no number gets here, so the library's comparison across number kinds
      // plays no part.
      return a == b;
  }
}

Unexpected unexpected_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return Unexpected::of_bool(v.get<bool>());
    case Value::value_t::number_unsigned:
      return Unexpected::of_unsigned(v.get<std::uint64_t>());
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      return i >= 0 ? Unexpected::of_unsigned(static_cast<std::uint64_t>(i))
                    : Unexpected::of_signed(i);
    }
    case Value::value_t::number_float:
      return Unexpected::of_float(v.get<double>());
    case Value::value_t::string:
      return Unexpected::of_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return Unexpected::sequence();
    case Value::value_t::object:
      return Unexpected::map();
    default:
      return Unexpected::null_value();
  }
}

// Each nested array or object adds another round of these calls to the stack, so depth is bounded
// by what `de` accepts.
ReadStatus read_any_value(Deserializer& de, Value& out) {
  ValueVisitor visitor(out);
  return de.deserialize_any(visitor);
}

ReadStatus ValueDeserializer::deserialize_any(Visitor& v) {
  switch (value_.type()) {
    case Value::value_t::boolean:
      return v.visit_bool(value_.get<bool>());
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float:
      return visit_number(value_, v);
    case Value::value_t::string:
      // The string's buffer is moved to the visitor; value_ remains a string, but its content can
      // no longer be relied on.
      return v.visit_string(std::move(value_.get_ref<std::string&>()));
    case Value::value_t::array:
      return visit_array(value_, v);
    case Value::value_t::object:
      return visit_object(value_, v);
    default:
      return v.visit_unit();
  }
}

ReadStatus ValueDeserializer::deserialize_bool(Visitor& v) {
  if (value_.is_boolean()) return v.visit_bool(value_.get<bool>());
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_number(Visitor& v) {
  if (value_.is_number()) return visit_number(value_, v);
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_str(Visitor& v) {
  if (value_.is_string()) return v.visit_string(std::move(value_.get_ref<std::string&>()));
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_unit(Visitor& v) {
  if (value_.is_null()) return v.visit_unit();
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_option(Visitor& v) {
  if (value_.is_null()) return v.visit_none();
  // Nothing has been consumed yet, so the visitor can read the inner value from this same
  // deserializer.
  return v.visit_some(*this);
}

ReadStatus ValueDeserializer::deserialize_seq(Visitor& v) {
  if (value_.is_array()) return visit_array(value_, v);
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_map(Visitor& v) {
  if (value_.is_object()) return visit_object(value_, v);
  return read_fail(wrong_type(v));
}

// Takes both forms: an array supplies the fields by position through visit_seq, an object by name
// through visit_map.
ReadStatus ValueDeserializer::deserialize_struct(Visitor& v) {
  if (value_.is_array()) return visit_array(value_, v);
  if (value_.is_object()) return visit_object(value_, v);
  return read_fail(wrong_type(v));
}

ReadStatus ValueDeserializer::deserialize_enum(Visitor& v) {
  if (value_.is_object()) {
    auto& members = value_.get_ref<Value::object_t&>();
    // Zero members fail as well as two: the single key is the variant name.
    if (members.size() != 1)
      return read_fail(invalid_value(Unexpected::map(), "map with a single key"));
    auto it = members.begin();
    ValueEnumAccess access(it->first, std::optional<Value>(std::move(it->second)));
    return v.visit_enum(access);
  }
  if (value_.is_string()) {
    ValueEnumAccess access(std::move(value_.get_ref<std::string&>()), std::nullopt);
    return v.visit_enum(access);
  }
  return read_fail(invalid_type(unexpected_of(value_), "string or map"));
}

}  // namespace kel::json
