// Skill records: a stored skill (`SkillMeta`) with its trigger, outcome
// counters and scope, and a skill proposed from execution traces
// (`DistilledSkill`), in the JSON forms the memory engine stores and Python
// hands over.
//
// Every member is required or defaulted, none optional: a null never stands
// for an absent member. `SkillMeta` defaults its scope to global, its
// "when_to_apply" to the empty text, its stats to zero counts and false
// flags, and its version to 1; `DistilledSkill` defaults only its code to
// the empty text. Unknown keys are skipped.
//
// `SkillScope` is written as the string "global" or as {"domain": <name>},
// and read from those forms or from {"global": null}. The bare string
// "domain" is refused ("invalid type: unit variant, expected newtype
// variant"); other names are unknown variants; any other value, an empty
// object and an object with a second key fail with "expected value".
//
// Text writers put the keys in declaration order; value writers build a
// generic value, whose keys then come out sorted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"

namespace kel::formats {

struct SkillScope {
  std::optional<std::string> domain;  // none: the global scope

  static SkillScope global() { return {}; }
  static SkillScope of_domain(std::string name) { return {std::move(name)}; }
  bool is_global() const { return !domain.has_value(); }
  friend bool operator==(const SkillScope&, const SkillScope&) = default;
};

struct SkillTrigger {
  std::string persona;
  std::string url_pattern;
  std::vector<std::string> task_keywords;
};

struct SkillStats {
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  bool degraded = false;
  bool broken_for_repair = false;
};

struct SkillMeta {
  std::string name;
  std::string code;
  std::string platform;
  std::string description;
  SkillTrigger trigger;
  SkillScope scope;
  std::string when_to_apply;
  SkillStats stats;
  std::uint64_t version = 1;
};

struct DistilledSkill {
  std::string name;
  std::string description;
  std::string when_to_apply;
  SkillScope scope;
  std::string source;
  std::string domain;
  SkillTrigger trigger;
  std::string code;
};

}  // namespace kel::formats

namespace kel::json {

template <>
struct Codec<formats::SkillScope> {
  static constexpr std::array<std::string_view, 2> names = {"global", "domain"};

  static ReadStatus read(Deserializer& de, formats::SkillScope& out);

  template <class Sink>
  static void write(Sink& w, const formats::SkillScope& scope) {
    if (scope.is_global()) {
      w.string(names[0]);
      return;
    }
    w.begin_object();
    w.key(names[1]);
    w.string(*scope.domain);
    w.end_object();
  }
};

template <>
struct RecordTraits<formats::SkillTrigger> {
  using R = formats::SkillTrigger;
  static constexpr std::string_view name = "SkillTrigger";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::persona>("persona"),
                                      field<&R::url_pattern>("url_pattern"),
                                      field<&R::task_keywords>("task_keywords")};
    return list;
  }
};

template <>
struct RecordTraits<formats::SkillStats> {
  using R = formats::SkillStats;
  static constexpr std::string_view name = "SkillStats";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::success_count>("success_count"), field<&R::fail_count>("fail_count"),
        field<&R::degraded>("degraded"), field<&R::broken_for_repair>("broken_for_repair")};
    return list;
  }
};

template <>
struct RecordTraits<formats::SkillMeta> {
  using R = formats::SkillMeta;
  static constexpr std::string_view name = "SkillMeta";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name"),
        field<&R::code>("code"),
        field<&R::platform>("platform"),
        field<&R::description>("description"),
        field<&R::trigger>("trigger"),
        field<&R::scope>("scope").with_default(),
        field<&R::when_to_apply>("when_to_apply").with_default(),
        field<&R::stats>("stats").with_default(),
        field<&R::version>("version").with_default(),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::DistilledSkill> {
  using R = formats::DistilledSkill;
  static constexpr std::string_view name = "DistilledSkill";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name"),
        field<&R::description>("description"),
        field<&R::when_to_apply>("when_to_apply"),
        field<&R::scope>("scope"),
        field<&R::source>("source"),
        field<&R::domain>("domain"),
        field<&R::trigger>("trigger"),
        field<&R::code>("code").with_default(),
    };
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

inline constexpr auto parse_skill_meta_json = parse_record<SkillMeta>;
inline constexpr auto parse_distilled_skills_json = parse_record<std::vector<DistilledSkill>>;

inline constexpr auto read_skill_meta_json = read_record<SkillMeta>;
inline constexpr auto read_skill_trigger_json = read_record<SkillTrigger>;
inline constexpr auto read_skill_stats_json = read_record<SkillStats>;
inline constexpr auto read_skill_scope_json = read_record<SkillScope>;
inline constexpr auto read_distilled_skill_json = read_record<DistilledSkill>;
inline constexpr auto read_distilled_skill_list = read_record<std::vector<DistilledSkill>>;

inline constexpr auto skill_meta_to_value = record_to_value<SkillMeta>;
inline constexpr auto write_skill_stats_json = write_record<SkillStats>;
inline constexpr auto skill_stats_to_value = record_to_value<SkillStats>;
inline constexpr auto write_skill_trigger_json = write_record<SkillTrigger>;
inline constexpr auto skill_trigger_to_value = record_to_value<SkillTrigger>;
inline constexpr auto write_skill_scope_json = write_record<SkillScope>;

}  // namespace kel::formats
