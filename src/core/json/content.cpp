/*
 * Buffers any JSON value as a Content tree and later replays that tree to a Visitor as if it were
 * fresh input. read_content hands a ContentVisitor to the source's deserialize_any, and the
 * visitor calls read_content again for nested values. ContentDeserializer goes the other way: it
 * tests which alternative is held, then calls the matching visit_* or fails with a type error.
 * Strings, elements and member values are moved out as they are visited, so held content should be
 * read once. The switches on data.index() depend on the order of the variant's alternatives.
 */
#include "core/json/content.h"

#include <optional>

namespace kel::json {
namespace {

// Arrays and objects are built in a local and stored only once complete, so a failure partway
// through leaves `out` unassigned at that level.
struct ContentVisitor final : Visitor {
  explicit ContentVisitor(Content& out) : out(out) {}
  std::string expecting() const override { return "any value"; }
  ReadStatus visit_bool(bool v) override { return set(v); }
  ReadStatus visit_u64(std::uint64_t v) override { return set(v); }
  ReadStatus visit_i64(std::int64_t v) override { return set(v); }
  ReadStatus visit_f64(double v) override { return set(v); }
  ReadStatus visit_str(std::string_view v) override { return set(std::string(v)); }
  ReadStatus visit_string(std::string&& v) override { return set(std::move(v)); }
  ReadStatus visit_unit() override { return set(std::monostate{}); }
  // A present option adds no layer of its own: the inner value is written straight into the same
  // `out`.
  ReadStatus visit_some(Deserializer& inner) override { return read_content(inner, out); }
  ReadStatus visit_seq(SeqAccess& seq) override {
    ContentSeq items;
    for (;;) {
      // A fresh item is needed each round because the previous one was moved away. When the
      // sequence has ended the item was never filled, so the loop leaves before storing it.
      Content item;
      auto more = seq.next_element([&](Deserializer& de) { return read_content(de, item); });
      if (!more) return read_fail(std::move(more).error());
      if (!*more) break;
      items.push_back(std::move(item));
    }
    return set(std::move(items));
  }
  ReadStatus visit_map(MapAccess& map) override {
    ContentMap members;
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return read_fail(std::move(more).error());
      if (!*more) break;
      Content value;
      if (auto s = map.next_value([&](Deserializer& de) { return read_content(de, value); }); !s) {
        return s;
      }
      // Moving from `key` is fine here because next_key writes it anew before it is used again.
      members.emplace_back(std::move(key), std::move(value));
    }
    return set(std::move(members));
  }
  // The argument's type picks the variant alternative, so 5 read as unsigned and 5 read as signed
  // stay distinct.
  template <class T>
  ReadStatus set(T&& v) {
    out.data = std::forward<T>(v);
    return read_ok();
  }
  Content& out;
};

std::string elements_in(std::size_t count, std::string_view what) {
  return std::to_string(count) + (count == 1 ? " element in " : " elements in ") +
         std::string(what);
}

// Hands out the elements in order; `next_` is both the index of the next element and the count
// already consumed. It borrows the items, which must outlive it.
class ContentSeqAccess final : public SeqAccess {
 public:
  explicit ContentSeqAccess(ContentSeq& items) : items_(items) {}
  ReadResult<bool> next_element(ReadFn read) override {
    if (next_ == items_.size()) return false;
    // The index advances before `read` runs, so an element whose read fails still counts as
    // consumed and its moved-from slot is not offered again.
    ContentDeserializer de(std::move(items_[next_++]));
    if (auto s = read(de); !s) return read_fail(std::move(s).error());
    return true;
  }
  // Detects elements the visitor left behind. With 3 items and 2 consumed the message is "invalid
  // length 3, expected 2 elements in sequence".
  ReadStatus end() const {
    if (next_ == items_.size()) return read_ok();
    return read_fail(invalid_length(items_.size(), elements_in(next_, "sequence")));
  }

 private:
  ContentSeq& items_;
  std::size_t next_ = 0;
};

class ContentMapAccess final : public MapAccess {
 public:
  explicit ContentMapAccess(ContentMap& members) : members_(members) {}
  // Takes the key but does not advance; next_value does. The two must alternate, since a second
  // next_key in a row would return the same slot's moved-from key.
  ReadResult<bool> next_key(std::string& key) override {
    if (next_ == members_.size()) return false;
    key = std::move(members_[next_].first);
    return true;
  }
  // Call only after next_key has returned true: the index is not checked here.
  ReadStatus next_value(ReadFn read) override {
    ContentDeserializer de(std::move(members_[next_++].second));
    return read(de);
  }
  ReadStatus end() const {
    if (next_ == members_.size()) return read_ok();
    return read_fail(invalid_length(members_.size(), elements_in(next_, "map")));
  }

 private:
  ContentMap& members_;
  std::size_t next_ = 0;
};

// The visitor's own error wins; leftover elements are reported only after a visit that succeeded.
ReadStatus visit_content_seq(ContentSeq& items, Visitor& v) {
  ContentSeqAccess access(items);
  if (auto s = v.visit_seq(access); !s) return s;
  return access.end();
}

ReadStatus visit_content_map(ContentMap& members, Visitor& v) {
  ContentMapAccess access(members);
  if (auto s = v.visit_map(access); !s) return s;
  return access.end();
}

// Owns the variant's name and its optional data. No value means the variant was given as a plain
// string rather than as a single-member object.
class ContentEnumAccess final : public EnumAccess {
 public:
  ContentEnumAccess(Content&& variant, std::optional<Content>&& value)
      : variant_(std::move(variant)), value_(std::move(value)) {}
  ReadStatus variant(Visitor& identifier) override {
    ContentDeserializer de(std::move(variant_));
    return de.deserialize_identifier(identifier);
  }
  ReadStatus unit_variant() override {
    // A plain string carries no data and passes at once. Otherwise the data must read as unit, so
    // {"a": null} and {"a": {}} pass while {"a": 1} fails with "expected unit".
    if (!value_) return read_ok();
    ContentDeserializer de(std::move(*value_));
    UnitVisitor unit;
    return de.deserialize_unit(unit);
  }

 private:
  Content variant_;
  std::optional<Content> value_;
};

}  // namespace

// For a string the result holds a view into this Content, so describe it before the string is
// moved or destroyed. Null takes the default branch.
Unexpected Content::unexpected() const {
  switch (data.index()) {
    case 1:
      return Unexpected::of_bool(std::get<bool>(data));
    case 2:
      return Unexpected::of_unsigned(std::get<std::uint64_t>(data));
    case 3:
      return Unexpected::of_signed(std::get<std::int64_t>(data));
    case 4:
      return Unexpected::of_float(std::get<double>(data));
    case 5:
      return Unexpected::of_string(std::get<std::string>(data));
    case 6:
      return Unexpected::sequence();
    case 7:
      return Unexpected::map();
    default:
      return Unexpected::null_value();
  }
}

ReadStatus read_content(Deserializer& de, Content& out) {
  ContentVisitor visitor(out);
  return de.deserialize_any(visitor);
}

ReadStatus ContentDeserializer::deserialize_any(Visitor& v) {
  auto& d = content_.data;
  switch (d.index()) {
    case 1:
      return v.visit_bool(std::get<bool>(d));
    case 2:
      return v.visit_u64(std::get<std::uint64_t>(d));
    case 3:
      return v.visit_i64(std::get<std::int64_t>(d));
    case 4:
      return v.visit_f64(std::get<double>(d));
    case 5:
      return v.visit_string(std::move(std::get<std::string>(d)));
    case 6:
      return visit_content_seq(std::get<ContentSeq>(d), v);
    case 7:
      return visit_content_map(std::get<ContentMap>(d), v);
    default:
      return v.visit_unit();
  }
}

ReadStatus ContentDeserializer::deserialize_bool(Visitor& v) {
  if (auto* b = std::get_if<bool>(&content_.data)) return v.visit_bool(*b);
  return read_fail(wrong_type(v));
}

// Passes on the representation that was held, so a 1 stored as unsigned arrives at visit_u64 even
// when the caller wants a float; conversion and range checks are up to the visitor.
ReadStatus ContentDeserializer::deserialize_number(Visitor& v) {
  switch (content_.data.index()) {
    case 2:
    case 3:
    case 4:
      return deserialize_any(v);
    default:
      return read_fail(wrong_type(v));
  }
}

ReadStatus ContentDeserializer::deserialize_str(Visitor& v) {
  if (auto* s = std::get_if<std::string>(&content_.data)) return v.visit_string(std::move(*s));
  return read_fail(wrong_type(v));
}

// A string is a name and an unsigned integer an index; signed integers and floats are type errors.
ReadStatus ContentDeserializer::deserialize_identifier(Visitor& v) {
  if (auto* s = std::get_if<std::string>(&content_.data)) return v.visit_string(std::move(*s));
  if (auto* u = std::get_if<std::uint64_t>(&content_.data)) return v.visit_u64(*u);
  return read_fail(wrong_type(v));
}

ReadStatus ContentDeserializer::deserialize_unit(Visitor& v) {
  if (content_.is_null()) return v.visit_unit();
  if (auto* m = std::get_if<ContentMap>(&content_.data); m && m->empty()) return v.visit_unit();
  return read_fail(wrong_type(v));
}

// Null goes to visit_unit directly, not through visit_none. Other values pass this same
// deserializer on, so the inner read consumes the content held here.
ReadStatus ContentDeserializer::deserialize_option(Visitor& v) {
  if (content_.is_null()) return v.visit_unit();
  return v.visit_some(*this);
}

ReadStatus ContentDeserializer::deserialize_seq(Visitor& v) {
  if (auto* s = std::get_if<ContentSeq>(&content_.data)) return visit_content_seq(*s, v);
  return read_fail(wrong_type(v));
}

ReadStatus ContentDeserializer::deserialize_map(Visitor& v) {
  if (auto* m = std::get_if<ContentMap>(&content_.data)) return visit_content_map(*m, v);
  return read_fail(wrong_type(v));
}

// A struct may be given as an array of fields by position or as an object of fields by name.
ReadStatus ContentDeserializer::deserialize_struct(Visitor& v) {
  if (auto* s = std::get_if<ContentSeq>(&content_.data)) return visit_content_seq(*s, v);
  if (auto* m = std::get_if<ContentMap>(&content_.data)) return visit_content_map(*m, v);
  return read_fail(wrong_type(v));
}

ReadStatus ContentDeserializer::deserialize_enum(Visitor& v) {
  if (auto* m = std::get_if<ContentMap>(&content_.data)) {
    // The single key names the variant, so both {} and an object with two members are refused.
    // Repeated keys count separately.
    if (m->size() != 1) return read_fail(invalid_value(Unexpected::map(), "map with a single key"));
    auto& [key, value] = m->front();
    ContentEnumAccess access(Content{std::move(key)}, std::optional<Content>(std::move(value)));
    return v.visit_enum(access);
  }
  if (auto* s = std::get_if<std::string>(&content_.data)) {
    ContentEnumAccess access(Content{std::move(*s)}, std::nullopt);
    return v.visit_enum(access);
  }
  // The expectation is a fixed text here, not the visitor's expecting(), because these are the two
  // forms an enum can take.
  return read_fail(invalid_type(content_.unexpected(), "string or map"));
}

}  // namespace kel::json
