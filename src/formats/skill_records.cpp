#include "formats/skill_records.h"

#include <utility>

namespace kel::json {
namespace {

using formats::SkillScope;

// Where a JSON text input stands (line and column of the last byte read);
// inputs without positions give (0, 0).
using TextPosition = std::pair<std::uint32_t, std::uint32_t>;
TextPosition position_of(Deserializer& de) {
  const ReadError here = de.at_position(ReadError{});
  return {here.line, here.column};
}

ReadError bare_domain_name() {
  return custom_error("invalid type: unit variant, expected newtype variant");
}

// The variant name, noting where it ended in the text.
struct ScopeName final : Visitor {
  explicit ScopeName(Deserializer& de) : de(de), identifier(Codec<SkillScope>::names) {}
  std::string expecting() const override { return identifier.expecting(); }
  ReadStatus visit_str(std::string_view name) override {
    ended_at = position_of(de);
    return identifier.visit_str(name);
  }
  Deserializer& de;
  VariantIdentifier identifier;
  TextPosition ended_at;
};

// Reads the domain's name, given where the variant name ended.
using DomainReader = FnRef<ReadStatus(std::string&, TextPosition)>;

// Takes the variant name through the input's name-enumeration access, which
// also checks the null of {"global": null}; the domain's name, which that
// access cannot read, comes from `read_domain`.
struct ScopeVisitor final : Visitor {
  ScopeVisitor(Deserializer& de, SkillScope& out, DomainReader read_domain)
      : de(de), out(out), read_domain(read_domain) {}
  std::string expecting() const override { return "enum SkillScope"; }
  ReadStatus visit_enum(EnumAccess& access) override {
    ScopeName name(de);
    if (auto s = access.variant(name); !s) return s;
    if (name.identifier.index == 0) {
      out = SkillScope::global();
      return access.unit_variant();
    }
    std::string domain;
    if (auto s = read_domain(domain, name.ended_at); !s) return s;
    out = SkillScope::of_domain(std::move(domain));
    return read_ok();
  }
  Deserializer& de;
  SkillScope& out;
  DomainReader read_domain;
};

// In JSON text the object form has read the key's colon after the name, so
// the reader has moved on and stands where the domain's name starts; after
// the bare string "domain" it has not moved.
ReadStatus read_scope_from_text(Deserializer& text, SkillScope& out) {
  auto read_domain = [&](std::string& name, TextPosition name_ended_at) -> ReadStatus {
    if (position_of(text) == name_ended_at) return read_fail(bare_domain_name());
    StringVisitor visitor(name);
    return text.deserialize_str(visitor);
  };
  ScopeVisitor visitor(text, out, read_domain);
  return text.deserialize_enum(visitor);
}

// Any other input is taken whole first; its one member, if it has exactly
// one, is the domain's name.
ReadStatus read_scope_from_value(Deserializer& de, SkillScope& out) {
  Value whole;
  if (auto s = read_any_value(de, whole); !s) return s;
  std::optional<Value> member;
  if (whole.is_object() && whole.size() == 1) member = whole.begin().value();
  auto read_domain = [&](std::string& name, TextPosition) -> ReadStatus {
    if (!member) return read_fail(bare_domain_name());
    StringVisitor visitor(name);
    return ValueDeserializer(std::move(*member)).deserialize_str(visitor);
  };
  ValueDeserializer held(std::move(whole));
  ScopeVisitor visitor(held, out, read_domain);
  return held.deserialize_enum(visitor);
}

}  // namespace

ReadStatus Codec<SkillScope>::read(Deserializer& de, SkillScope& out) {
  const bool from_text = de.at_position(ReadError{}).positioned();
  return from_text ? read_scope_from_text(de, out) : read_scope_from_value(de, out);
}

}  // namespace kel::json
