// The record codec: one descriptor-driven reader and writer for every record
// of the system.
//
// A record type R describes itself by specialising `RecordTraits<R>`:
//
//   template <> struct RecordTraits<ToolCall> {
//     static constexpr std::string_view name = "ToolCall";
//     static const auto& fields() {
//       static const FieldList<ToolCall> list{
//           field<&ToolCall::id>("id"), field<&ToolCall::name>("name"),
//           field<&ToolCall::arguments>("arguments").with_default()};
//       return list;
//     }
//   };
//
// Reading takes a record from an object (members in any order; repeated keys
// refused; unknown keys skipped unless the record refuses them) or from an
// array of its members in declaration order. A member is required, optional
// (a std::optional: absent or null means none in the object form) or
// defaulted (absent keeps the value R{} gives it). Members are written in
// declaration order. The first problem in reading order is reported, with
// the system's message texts (see read_error.h).
//
// Name enumerations specialise `EnumTraits<E>` with their names in
// declaration order (E's values are 0, 1, ...) and their count of
// enumerators, both made from the one list that defines E (see name_enum.h);
// a names table of another length does not compile. Records tagged by a key
// (a variant record) specialise `TaggedTraits<V>` over a std::variant of
// their variant records; see tagged.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/deserializer.h"
#include "core/json/name_enum.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kel::json {

template <class R>
struct RecordTraits;  // name, fields(); optionally deny_unknown_fields, variant_of
template <class E>
struct EnumTraits;  // name, enumerators, names (std::array<std::string_view, enumerators>)

template <class T>
concept Record = requires {
  RecordTraits<T>::fields();
};
template <class T>
concept NameEnum = requires {
  EnumTraits<T>::names;
};

// ---- scalar, list and map codecs ----

// Codec<T>::read(Deserializer&, T&) and Codec<T>::write(Sink&, const T&).
template <class T>
struct Codec;

struct StringVisitor final : Visitor {
  explicit StringVisitor(std::string& out) : out(out) {}
  std::string expecting() const override { return "a string"; }
  ReadStatus visit_str(std::string_view v) override {
    out.assign(v);
    return read_ok();
  }
  ReadStatus visit_string(std::string&& v) override {
    out = std::move(v);
    return read_ok();
  }
  std::string& out;
};

template <>
struct Codec<std::string> {
  static ReadStatus read(Deserializer& de, std::string& out) {
    StringVisitor v(out);
    return de.deserialize_str(v);
  }
  template <class Sink>
  static void write(Sink& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<bool> {
  static ReadStatus read(Deserializer& de, bool& out) {
    struct V final : Visitor {
      explicit V(bool& out) : out(out) {}
      std::string expecting() const override { return "a boolean"; }
      ReadStatus visit_bool(bool v) override {
        out = v;
        return read_ok();
      }
      bool& out;
    } v(out);
    return de.deserialize_bool(v);
  }
  template <class Sink>
  static void write(Sink& w, bool v) {
    w.boolean(v);
  }
};

// Integers of a given width; `phrase` names the type in messages.
template <class Int>
struct IntegerVisitor final : Visitor {
  IntegerVisitor(Int& out, std::string_view phrase) : out(out), phrase(phrase) {}
  std::string expecting() const override { return std::string(phrase); }
  ReadStatus visit_u64(std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return read_fail(invalid_value(Unexpected::of_unsigned(v), phrase));
    }
    out = static_cast<Int>(v);
    return read_ok();
  }
  ReadStatus visit_i64(std::int64_t v) override {
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0) return read_fail(invalid_value(Unexpected::of_signed(v), phrase));
      return visit_u64(static_cast<std::uint64_t>(v));
    } else {
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
        return read_fail(invalid_value(Unexpected::of_signed(v), phrase));
      }
      out = static_cast<Int>(v);
      return read_ok();
    }
  }
  Int& out;
  std::string_view phrase;
};

template <class Int>
constexpr std::string_view integer_phrase() {
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
}

template <class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) struct Codec<Int> {
  static ReadStatus read(Deserializer& de, Int& out,
                         std::string_view phrase = integer_phrase<Int>()) {
    IntegerVisitor<Int> v(out, phrase);
    return de.deserialize_number(v);
  }
  template <class Sink>
  static void write(Sink& w, Int v) {
    if constexpr (std::is_unsigned_v<Int>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <class Float>
struct FloatVisitor final : Visitor {
  explicit FloatVisitor(Float& out) : out(out) {}
  std::string expecting() const override { return sizeof(Float) == 4 ? "f32" : "f64"; }
  ReadStatus visit_u64(std::uint64_t v) override { return set(static_cast<double>(v)); }
  ReadStatus visit_i64(std::int64_t v) override { return set(static_cast<double>(v)); }
  ReadStatus visit_f64(double v) override { return set(v); }
  ReadStatus set(double v) {
    out = static_cast<Float>(v);
    return read_ok();
  }
  Float& out;
};

template <class Float>
requires std::is_floating_point_v<Float>
struct Codec<Float> {
  static ReadStatus read(Deserializer& de, Float& out) {
    FloatVisitor<Float> v(out);
    return de.deserialize_number(v);
  }
  template <class Sink>
  static void write(Sink& w, Float v) {
    if constexpr (sizeof(Float) == 4) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

// Any JSON value, held without interpretation.
template <>
struct Codec<Value> {
  static ReadStatus read(Deserializer& de, Value& out) { return read_any_value(de, out); }
  template <class Sink>
  static void write(Sink& w, const Value& v) {
    w.value(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class... Extra>
  static ReadStatus read(Deserializer& de, std::optional<T>& out, Extra... extra) {
    struct V final : Visitor {
      V(std::optional<T>& out, Extra... extra) : out(out), extra(extra...) {}
      std::string expecting() const override { return "option"; }
      ReadStatus visit_unit() override {
        out.reset();
        return read_ok();
      }
      ReadStatus visit_some(Deserializer& inner) override {
        out.emplace();
        return std::apply([&](auto... e) { return Codec<T>::read(inner, *out, e...); }, extra);
      }
      std::optional<T>& out;
      std::tuple<Extra...> extra;
    } v(out, extra...);
    return de.deserialize_option(v);
  }
  template <class Sink>
  static void write(Sink& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadStatus read(Deserializer& de, std::vector<T>& out) {
    struct V final : Visitor {
      explicit V(std::vector<T>& out) : out(out) {}
      std::string expecting() const override { return "a sequence"; }
      ReadStatus visit_seq(SeqAccess& seq) override {
        out.clear();
        for (;;) {
          // Each element is read in its place; the last slot goes again when
          // the sequence has ended there (or failed).
          T& item = out.emplace_back();
          auto more = seq.next_element([&](Deserializer& e) { return Codec<T>::read(e, item); });
          if (!more || !*more) out.pop_back();
          if (!more) return read_fail(std::move(more).error());
          if (!*more) return read_ok();
        }
      }
      std::vector<T>& out;
    } v(out);
    return de.deserialize_seq(v);
  }
  template <class Sink>
  static void write(Sink& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadStatus read(Deserializer& de, std::map<std::string, T>& out) {
    struct V final : Visitor {
      explicit V(std::map<std::string, T>& out) : out(out) {}
      std::string expecting() const override { return "a map"; }
      ReadStatus visit_map(MapAccess& map) override {
        out.clear();
        std::string key;
        for (;;) {
          auto more = map.next_key(key);
          if (!more) return read_fail(std::move(more).error());
          if (!*more) return read_ok();
          // Read in its place; a repeated key starts afresh (the last one wins).
          auto placed = out.try_emplace(std::move(key));
          T& slot = placed.first->second;
          if (!placed.second) slot = T{};
          auto s = map.next_value([&](Deserializer& e) { return Codec<T>::read(e, slot); });
          if (!s) return s;
        }
      }
      std::map<std::string, T>& out;
    } v(out);
    return de.deserialize_map(v);
  }
  template <class Sink>
  static void write(Sink& w, const std::map<std::string, T>& members) {
    w.begin_object();
    for (const auto& [k, item] : members) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// Unsigned sizes: read like u64 (or an optional u64), named "usize" in messages.
struct Usize {
  template <class T>
  static ReadStatus read(Deserializer& de, T& out) {
    return Codec<T>::read(de, out, std::string_view("usize"));
  }
  template <class Sink, class T>
  static void write(Sink& w, const T& v) {
    Codec<T>::write(w, v);
  }
};

// ---- name enumerations ----

// Reads a variant identifier: one of `names`, or (from held content) its index.
struct VariantIdentifier final : Visitor {
  explicit VariantIdentifier(std::span<const std::string_view> names) : names(names) {}
  std::string expecting() const override { return "variant identifier"; }
  ReadStatus visit_str(std::string_view name) override {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return read_ok();
      }
    }
    return read_fail(unknown_variant(name, names));
  }
  ReadStatus visit_u64(std::uint64_t i) override {
    if (i >= names.size()) {
      return read_fail(invalid_value(Unexpected::of_unsigned(i),
                                     "variant index 0 <= i < " + std::to_string(names.size())));
    }
    index = static_cast<std::size_t>(i);
    return read_ok();
  }
  std::span<const std::string_view> names;
  std::size_t index = 0;
};

// The names of E, one per enumerator.
template <NameEnum E>
constexpr std::span<const std::string_view> enum_names() {
  using Traits = EnumTraits<E>;
  static_assert(
      requires { Traits::enumerators; },
      "EnumTraits<E> gives E's count of enumerators (see name_enum.h)");
  static_assert(Traits::names.size() == Traits::enumerators,
                "EnumTraits<E>::names needs one name per enumerator of E");
  return Traits::names;
}

template <class E>
struct EnumVisitor final : Visitor {
  explicit EnumVisitor(E& out) : out(out) {}
  std::string expecting() const override { return "enum " + std::string(EnumTraits<E>::name); }
  ReadStatus visit_enum(EnumAccess& data) override {
    VariantIdentifier identifier(enum_names<E>());
    if (auto s = data.variant(identifier); !s) return s;
    if (auto s = data.unit_variant(); !s) return s;
    out = static_cast<E>(identifier.index);
    return read_ok();
  }
  E& out;
};

template <NameEnum E>
std::string_view enum_name(E v) {
  return enum_names<E>()[static_cast<std::size_t>(v)];
}

template <NameEnum E>
struct Codec<E> {
  static ReadStatus read(Deserializer& de, E& out) {
    EnumVisitor<E> v(out);
    return de.deserialize_enum(v);
  }
  template <class Sink>
  static void write(Sink& w, E v) {
    w.string(enum_name(v));
  }
};

// ---- records ----

enum class Presence { required, optional, defaulted };

template <class R>
struct FieldDesc {
  std::string_view name;
  std::string_view quoted_key;  // `name` quoted once, with its ',' and ':', for the text writer
  std::string_view alias;
  Presence presence = Presence::required;
  bool omit_when_none = false;  // writers leave an absent optional out
  ReadStatus (*read)(Deserializer&, R&) = nullptr;
  void (*write_text)(Writer&, const R&) = nullptr;
  void (*write_value)(ValueBuilder&, const R&) = nullptr;
  bool (*is_none)(const R&) = nullptr;
  void (*make_default)(R&) = nullptr;  // for defaults drawn at reading time

  // Absent from either form: keeps the value R{} gives the member.
  FieldDesc with_default() const {
    FieldDesc f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // Absent from either form: `make` sets the member (a fresh id, the time).
  FieldDesc with_default(void (*make)(R&)) const {
    FieldDesc f = with_default();
    f.make_default = make;
    return f;
  }
  // A second key that names the same member.
  FieldDesc also(std::string_view alternative) const {
    FieldDesc f = *this;
    f.alias = alternative;
    return f;
  }
  FieldDesc omitted_when_none() const {
    FieldDesc f = *this;
    f.omit_when_none = true;
    return f;
  }
};

// The descriptors of one record type, held by a function-local static of its `fields()`. The
// descriptors are never freed (the list itself is trivially destructible): worker threads may
// still read and write records while the process runs its exit-time destructors.
template <class R>
class FieldList {
 public:
  FieldList(std::initializer_list<FieldDesc<R>> fields = {})
      : fields_(new std::vector<FieldDesc<R>>(fields)) {}

  std::size_t size() const { return fields_->size(); }
  bool empty() const { return fields_->empty(); }
  const FieldDesc<R>& operator[](std::size_t i) const { return (*fields_)[i]; }
  auto begin() const { return fields_->cbegin(); }
  auto end() const { return fields_->cend(); }

 private:
  const std::vector<FieldDesc<R>>* fields_;
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A member read and written by `Via` (Codec<T> by default, or Usize).
template <auto Member, class Via = void>
FieldDesc<typename MemberPointer<decltype(Member)>::Class> field(std::string_view name) {
  using R = typename MemberPointer<decltype(Member)>::Class;
  using T = typename MemberPointer<decltype(Member)>::Type;
  using Use = std::conditional_t<std::is_void_v<Via>, Codec<T>, Via>;
  FieldDesc<R> f;
  f.name = name;
  f.quoted_key = lasting_quoted_key(name);
  f.presence = IsOptional<T>::value ? Presence::optional : Presence::required;
  f.read = [](Deserializer& de, R& r) -> ReadStatus { return Use::read(de, r.*Member); };
  f.write_text = [](Writer& w, const R& r) { Use::write(w, r.*Member); };
  f.write_value = [](ValueBuilder& w, const R& r) { Use::write(w, r.*Member); };
  if constexpr (IsOptional<T>::value) {
    f.is_none = [](const R& r) { return !(r.*Member).has_value(); };
  }
  return f;
}

template <auto Member>
auto usize_field(std::string_view name) {
  return field<Member, Usize>(name);
}

// "struct X" or, for the variant records of a tagged record, "struct variant E::V".
template <Record R>
std::string record_phrase() {
  if constexpr (requires { RecordTraits<R>::variant_of; }) {
    return "struct variant " + std::string(RecordTraits<R>::variant_of) +
           "::" + std::string(RecordTraits<R>::name);
  } else {
    return "struct " + std::string(RecordTraits<R>::name);
  }
}

template <Record R>
constexpr bool denies_unknown_fields() {
  if constexpr (requires { RecordTraits<R>::deny_unknown_fields; }) {
    return RecordTraits<R>::deny_unknown_fields;
  } else {
    return false;
  }
}

struct RecordShape {
  std::string phrase;  // "struct X"
  bool deny_unknown = false;
  std::vector<std::string_view> names;  // for "unknown field" messages
};

// The type-erased walk over one record's fields, shared by every record.
template <class R>
struct RecordVisitor final : Visitor {
  RecordVisitor(R& out, const FieldList<R>& fields, const RecordShape& shape)
      : out(out), fields(fields), shape(shape) {}
  std::string expecting() const override { return shape.phrase; }

  ReadStatus visit_seq(SeqAccess& seq) override {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      auto more = seq.next_element([&](Deserializer& de) { return f.read(de, out); });
      if (!more) return read_fail(std::move(more).error());
      if (*more) continue;
      if (f.presence != Presence::defaulted) {
        return read_fail(invalid_length(i, with_elements(shape.phrase, fields.size())));
      }
      if (f.make_default) f.make_default(out);
    }
    return read_ok();
  }

  ReadStatus visit_map(MapAccess& map) override {
    std::uint64_t seen = 0;  // records have at most 64 members
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return read_fail(std::move(more).error());
      if (!*more) break;
      const std::size_t i = find(key);
      if (i == fields.size()) {
        if (shape.deny_unknown) return read_fail(unknown_field(key, shape.names));
        if (auto s = map.next_value([](Deserializer& de) { return de.deserialize_ignored_any(); });
            !s) {
          return s;
        }
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) return read_fail(duplicate_field(fields[i].name));
      seen |= std::uint64_t{1} << i;
      const auto& f = fields[i];
      if (auto s = map.next_value([&](Deserializer& de) { return f.read(de, out); }); !s) return s;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::required) {
        return read_fail(missing_field(fields[i].name));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].make_default) fields[i].make_default(out);
    }
    return read_ok();
  }

  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
    }
    return fields.size();
  }

  R& out;
  const FieldList<R>& fields;
  const RecordShape& shape;
};

// Never destroyed, like the field lists.
template <Record R>
const RecordShape& record_shape() {
  static const RecordShape* shape = [] {
    auto* s = new RecordShape();
    s->phrase = record_phrase<R>();
    s->deny_unknown = denies_unknown_fields<R>();
    for (const auto& f : RecordTraits<R>::fields()) s->names.push_back(f.name);
    if (s->names.size() > 64) std::abort();  // the visitor tracks presence in 64 bits
    return s;
  }();
  return *shape;
}

template <class R, class Sink>
void write_fields(Sink& w, const R& r) {
  for (const auto& f : RecordTraits<R>::fields()) {
    if (f.omit_when_none && f.is_none && f.is_none(r)) continue;
    if constexpr (std::is_same_v<Sink, Writer>) {
      w.quoted_key(f.quoted_key);
      f.write_text(w, r);
    } else {
      w.key(f.name);
      f.write_value(w, r);
    }
  }
}

template <Record R>
struct Codec<R> {
  static ReadStatus read(Deserializer& de, R& out) {
    RecordVisitor<R> v(out, RecordTraits<R>::fields(), record_shape<R>());
    return de.deserialize_struct(v);
  }
  template <class Sink>
  static void write(Sink& w, const R& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }
};

}  // namespace kel::json
