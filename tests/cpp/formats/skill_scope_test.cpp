/*
 * Pins which JSON forms a SkillScope accepts and how it is written: the string "global" or an
 * object with the single key "domain". Each table row pairs a reader with an input and the
 * expected outcome, and the shared helper checks the table. The same forms go through three
 * routes, namely bare text, a field of a small record read from text, and that record read from a
 * parsed value, because error wording and positions differ between them.
 */
#include <gtest/gtest.h>

#include "agent_record_reads.h"
#include "formats/skill_records.h"

namespace kel::formats {
namespace {

// Puts the scope inside a record, because the position of some errors appears only there: the bare
// text `"domain"` fails without a line and column, the same value in a field fails with them.
struct ScopeHolder {
  SkillScope scope;
};

}  // namespace
}  // namespace kel::formats

// The specialisation belongs to `kel::json`, so it has to stand outside `kel::formats`, which is
// closed above and opened again below. It must also come before the first use that reads a
// ScopeHolder.
template <>
struct kel::json::RecordTraits<kel::formats::ScopeHolder> {
  using R = kel::formats::ScopeHolder;
  static constexpr std::string_view name = "ScopeHolder";
  static const FieldList<R>& fields() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const FieldList<R> list = {field<&R::scope>("scope")};
    return list;
  }
};

namespace kel::formats {
namespace {

using testing::ReadCase;
constexpr auto scope = testing::read_text_as<SkillScope>;
constexpr auto held = testing::read_text_as<ScopeHolder>;
constexpr auto held_value = testing::read_value_as<ScopeHolder>;

TEST(SkillScope, ReadsTheGlobalAndDomainFormsFromText) {
  // Global has two accepted spellings but one written form, the plain string. An empty domain is a
  // valid domain and is not turned into global.
  const ReadCase cases[] = {
      {scope, R"("global")", R"(ok "global")"},
      {scope, R"({"global":null})", R"(ok "global")"},
      {scope, R"({"domain":"web"})", R"(ok {"domain":"web"})"},
      {scope, R"({"domain":""})", R"(ok {"domain":""})"},
      {held, R"({"scope": {"domain":"a"} })", R"(ok {"scope":{"domain":"a"}})"},
  };
  testing::expect_reads(cases);
}

TEST(SkillScope, RefusesOtherFormsFromTextWithTheirPositions) {
  // An unknown name is reported at its last character, but a bare "domain" in a field one column
  // later, at the closing bracket: `{"scope":"domain"` is 17 characters long and the error says
  // 18. The object must close right after its first value, so a second key or a trailing comma
  // fails just before the comma.
  const ReadCase cases[] = {
      {scope, R"("domain")", "error invalid type: unit variant, expected newtype variant"},
      {held, R"({"scope":"domain"})",
       "error invalid type: unit variant, expected newtype variant at line 1 column 18"},
      {held, R"(["domain"])",
       "error invalid type: unit variant, expected newtype variant at line 1 column 10"},
      {scope, R"({"Domain":"x"})",
       "error unknown variant `Domain`, expected `global` or `domain` at line 1 column 9"},
      {held, R"({"scope": "Global"})",
       "error unknown variant `Global`, expected `global` or `domain` at line 1 column 18"},
      {scope, R"({"domain":"a","global":null})", "error expected value at line 1 column 13"},
      {scope, R"({ "domain" : "a" , })", "error expected value at line 1 column 17"},
      {scope, "{}", "error expected value at line 1 column 2"},
      {held, R"({"scope": {}})", "error expected value at line 1 column 12"},
      {scope, "null", "error expected value at line 1 column 1"},
      {scope, "[1]", "error expected value at line 1 column 1"},
      {scope, R"({"global":1})",
       "error invalid type: integer `1`, expected unit at line 1 column 11"},
      {scope, R"({"domain":5})",
       "error invalid type: integer `5`, expected a string at line 1 column 11"},
      {held, R"({"scope": {"domain": [[1]]}})",
       "error invalid type: sequence, expected a string at line 1 column 21"},
      {scope, R"({1:null})",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 2"},
  };
  testing::expect_reads(cases);
}

TEST(SkillScope, ReadsFromAParsedValueWithoutPositions) {
  // A parsed value has no text position left. The map can be counted as a whole, so an empty or
  // two-key object is told to have a single key, where the text reader says "expected value".
  const ReadCase cases[] = {
      {held_value, R"({"scope":{"domain":"q"}})", R"(ok {"scope":{"domain":"q"}})"},
      {held_value, R"({"scope":{"global":null}})", R"(ok {"scope":"global"})"},
      {held_value, R"({"scope":"domain"})",
       "error invalid type: unit variant, expected newtype variant"},
      {held_value, R"({"scope":{}})", "error invalid value: map, expected map with a single key"},
      {held_value, R"({"scope":{"a":1,"b":2}})",
       "error invalid value: map, expected map with a single key"},
      {held_value, R"({"scope":5})", "error invalid type: integer `5`, expected string or map"},
      {held_value, R"({"scope":{"domain":5}})",
       "error invalid type: integer `5`, expected a string"},
      {held_value, R"({"scope":{"global":1}})", "error invalid type: integer `1`, expected unit"},
      {held_value, R"({"scope":{"x":null}})",
       "error unknown variant `x`, expected `global` or `domain`"},
  };
  testing::expect_reads(cases);
}

TEST(SkillScope, WritesTheNameOrTheDomainObject) {
  EXPECT_EQ(write_skill_scope_json(SkillScope::global()), R"("global")");
  EXPECT_EQ(write_skill_scope_json(SkillScope::of_domain("web")), R"({"domain":"web"})");
  // Going through a value tree must give the same text as the direct writer.
  EXPECT_EQ(json::to_compact(json::to_value(SkillScope::of_domain("web"))), R"({"domain":"web"})");
}

}  // namespace
}  // namespace kel::formats
