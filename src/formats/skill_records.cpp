#include "formats/skill_records.h"

#include "core/json/text_deserializer.h"

namespace kel::json {
namespace {

using formats::SkillScope;
using DomainReader = FnRef<ReadStatus(std::string&)>;

ReadError bare_domain_name() {
  return custom_error("invalid type: unit variant, expected newtype variant");
}

// Takes the variant name through the input's name-enumeration access, which
// also checks the null of {"global": null}; the domain's name, which that
// access cannot read, comes from `read_domain`.
struct ScopeVisitor final : Visitor {
  ScopeVisitor(SkillScope& out, DomainReader read_domain) : out(out), read_domain(read_domain) {}
  std::string expecting() const override { return "enum SkillScope"; }
  ReadStatus visit_enum(EnumAccess& access) override {
    VariantIdentifier identifier(Codec<SkillScope>::names);
    if (auto s = access.variant(identifier); !s) return s;
    if (identifier.index == 0) {
      out = SkillScope::global();
      return access.unit_variant();
    }
    std::string name;
    if (auto s = read_domain(name); !s) return s;
    out = SkillScope::of_domain(std::move(name));
    return read_ok();
  }
  SkillScope& out;
  DomainReader read_domain;
};

// In JSON text the reader stands right after the variant name: in the
// object form after the key's colon, where the domain's name follows; after
// the bare string "domain", where only a comma, a closing bracket or the end
// can follow, so no value starts there.
ReadStatus read_domain_from_text(Deserializer& text, std::string& name) {
  StringVisitor visitor(name);
  auto read = text.deserialize_str(visitor);
  if (read) return read;
  const std::string& message = read.error().message;
  if (message == "expected value" || message == "EOF while parsing a value")
    return read_fail(bare_domain_name());
  return read;
}

// Any other input is taken whole first; its one member, if it has exactly
// one, is the domain's name.
ReadStatus read_scope_from_value(Deserializer& de, SkillScope& out) {
  Value whole;
  if (auto s = read_any_value(de, whole); !s) return s;
  std::optional<Value> member;
  if (whole.is_object() && whole.size() == 1) member = whole.begin().value();
  auto read_domain = [&](std::string& name) -> ReadStatus {
    if (!member) return read_fail(bare_domain_name());
    StringVisitor visitor(name);
    return ValueDeserializer(std::move(*member)).deserialize_str(visitor);
  };
  ScopeVisitor visitor(out, read_domain);
  return ValueDeserializer(std::move(whole)).deserialize_enum(visitor);
}

}  // namespace

ReadStatus Codec<SkillScope>::read(Deserializer& de, SkillScope& out) {
  if (dynamic_cast<TextDeserializer*>(&de) == nullptr) return read_scope_from_value(de, out);
  auto read_domain = [&](std::string& name) { return read_domain_from_text(de, name); };
  ScopeVisitor visitor(out, read_domain);
  return de.deserialize_enum(visitor);
}

}  // namespace kel::json
