/*
 * Turns the text arguments of a policy registration into a rule object that judges actions.
 * build_policy_rule picks the class from the rule name and hands the new object to the caller.
 * Each rule owns copies of its settings, and its check is const, returning no value to let an
 * action pass or a text giving the reason for denial. The two deny rules look only at the action,
 * the third only at the stored state.
 */
#include "python/policy_rules.h"

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace kel::python {

namespace {

// The name must match exactly: a target of "shell" does not stop "shell_exec". An action without a
// tool passes.
class DenyToolRule final : public state::PolicyRule {
 public:
  explicit DenyToolRule(std::string target) : target_(std::move(target)) {}
  std::optional<std::string> check(const ir::Action& action,
                                   const state::StateStore&) const override {
    if (!action.tool || *action.tool != target_) return std::nullopt;
    return "tool '" + target_ + "' denied by policy";
  }

 private:
  std::string target_;
};

// Denies only when the tool matches, the parameter is present and its text contains the pattern.
// The pattern is a plain, case-sensitive substring, not a regular expression.
class DenyToolParamRule final : public state::PolicyRule {
 public:
  DenyToolParamRule(std::string target, std::string key, std::string pattern)
      : target_(std::move(target)), key_(std::move(key)), pattern_(std::move(pattern)) {}
  std::optional<std::string> check(const ir::Action& action,
                                   const state::StateStore&) const override {
    if (!action.tool || *action.tool != target_) return std::nullopt;
    auto parameter = action.parameters.find(key_);
    if (parameter == action.parameters.end()) return std::nullopt;
    const json::Value& value = parameter->second;
    // Strings are searched without JSON quotes or escapes, other values in their compact JSON
    // form: the number 42 becomes "42", which the pattern "4" matches.
    const std::string text = value.is_string() ? value.get<std::string>() : json::to_compact(value);
    if (text.find(pattern_) == std::string::npos) return std::nullopt;
    return "param '" + key_ + "' matches denied pattern '" + pattern_ + "'";
  }

 private:
  std::string target_, key_, pattern_;
};

// Applies to every action, whatever its tool. A key with no stored value is denied too, even if
// the expected value is null.
class RequireStateRule final : public state::PolicyRule {
 public:
  RequireStateRule(std::string key, json::Value expected)
      : key_(std::move(key)), expected_(std::move(expected)) {}
  std::optional<std::string> check(const ir::Action&,
                                   const state::StateStore& state) const override {
    auto current = state.get(key_);
    if (current && json::strict_equal(*current, expected_)) return std::nullopt;
    return "state['" + key_ + "'] must be " + json::to_compact(expected_);
  }

 private:
  std::string key_;
  json::Value expected_;
};

// Absent text and text that does not parse both give JSON null, so neither makes build_policy_rule
// fail.
json::Value expected_value(const std::optional<std::string>& value_json) {
  if (!value_json) return nullptr;
  auto value = json::parse_value(*value_json);
  return value ? std::move(value).value() : json::Value(nullptr);
}

}  // namespace

// Only an unknown rule name is an error; missing texts become empty strings. An empty pattern is
// found in any text, so deny_tool_param without one denies whenever the parameter is present.
Result<std::unique_ptr<state::PolicyRule>> build_policy_rule(const PolicyRuleArguments& a) {
  const auto text = [](const std::optional<std::string>& t) { return t.value_or(std::string()); };
  std::unique_ptr<state::PolicyRule> rule;
  if (a.rule == "deny_tool")
    rule = std::make_unique<DenyToolRule>(text(a.target));
  else if (a.rule == "deny_tool_param")
    rule = std::make_unique<DenyToolParamRule>(text(a.target), text(a.key), text(a.pattern));
  else if (a.rule == "require_state")
    rule = std::make_unique<RequireStateRule>(text(a.key), expected_value(a.value_json));
  else
    return Err("unknown rule type: " + a.rule);
  return rule;
}

}  // namespace kel::python
