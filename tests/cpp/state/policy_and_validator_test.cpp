// Policy engine and action validator: order of findings, faulty rules, and
// the exact messages.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json/reader.h"
#include "state/action_validator.h"
#include "state/policy_engine.h"

namespace kel::state {
namespace {

// Tests the policy engine with stub rules and the action validator with a table of cases.
// FixedRule hands back the message it was built with, or nothing, and ThrowingRule fails, so the
// engine test decides what each rule does. messages_of and issues_of flatten the results to
// strings, which lets a single comparison check texts, count and order together.
class FixedRule final : public PolicyRule {
 public:
  explicit FixedRule(std::optional<std::string> message) : message_(std::move(message)) {}
  std::optional<std::string> check(const ir::Action&, const StateStore&) const override {
    return message_;
  }

 private:
  std::optional<std::string> message_;
};

class ThrowingRule final : public PolicyRule {
 public:
  std::optional<std::string> check(const ir::Action&, const StateStore&) const override {
    // The exception's own text must not reach the violation; the engine puts a fixed message with
    // the rule's name in its place.
    throw std::runtime_error("detail that must not leak");
  }
};

std::vector<std::string> messages_of(const std::vector<PolicyViolation>& violations) {
  std::vector<std::string> out;
  for (const auto& v : violations) out.push_back(v.policy_name + ": " + v.message);
  return out;
}

TEST(PolicyEngine, EveryRuleIsAskedInRegistrationOrder) {
  StateStore store;
  ir::Action action;
  action.id = "a1";
  PolicyEngine engine;
  EXPECT_TRUE(engine.check(action, store).empty());
  engine.register_rule("deny", std::make_unique<FixedRule>("no"));
  engine.register_rule("quiet", std::make_unique<FixedRule>(std::nullopt));
  engine.register_rule("broken", std::make_unique<ThrowingRule>());
  // A second rule under a used name is added and does not replace the first. Coming after the
  // throwing rule, it also shows that one failure does not end the check.
  engine.register_rule("deny", std::make_unique<FixedRule>("again"));
  auto violations = engine.check(action, store);
  EXPECT_EQ(messages_of(violations),
            (std::vector<std::string>{"deny: no", "broken: policy 'broken' panicked during check",
                                      "deny: again"}));
  EXPECT_EQ(violations[0].action_id, "a1");
}

std::vector<std::string> issues_of(const ActionValidation& v) {
  std::vector<std::string> out;
  for (const auto& issue : v.issues) out.push_back(issue.message);
  return out;
}

TEST(ActionValidator, Cases) {
  StateStore store;
  // The key exists with a null value, so it satisfies a state dependency yet fails a comparison
  // with 1.
  store.set("present", nullptr, "setup");
  ir::ToolRegistry tools;
  // The 5 is no parameter name and must be passed over without an issue, while "a" and "b" still
  // count.
  tools["t"].parameters = json::parse_value(R"({"required":["a","b",5]})").value();
  tools["loose"].parameters = json::parse_value(R"({"required":"a"})").value();

  auto make = [](std::optional<std::string> tool, ir::Map params, std::vector<ir::Precondition> pre,
                 std::vector<std::string> deps) {
    ir::Action a;
    a.id = "x";
    a.tool = std::move(tool);
    a.parameters = std::move(params);
    a.preconditions = std::move(pre);
    a.state_dependencies = std::move(deps);
    return a;
  };
  // The expected issues are in the order the validator reports them: the tool, then preconditions,
  // then state dependencies. An early issue does not stop the later checks, as the "nope" case
  // shows.
  struct Case {
    const char* name;
    ir::Action action;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"bare action", make(std::nullopt, {}, {}, {}), {}},
      {"null parameter counts",
       make("t", {{"a", nullptr}}, {}, {}),
       {"missing required parameter 'b' for tool 't'"}},
      {"required not an array", make("loose", {}, {}, {}), {}},
      {"unregistered tool then the rest",
       make("nope", {}, {{"gone", "exists", nullptr, ""}}, {"present", "absent"}),
       {"tool 'nope' is not registered", "key 'gone' does not exist",
        "state dependency 'absent' not found"}},
      {"precondition then dependencies",
       make(std::nullopt, {}, {{"present", "eq", 1, ""}}, {"p1", "p2"}),
       {"'present' is null, need 1", "state dependency 'p1' not found",
        "state dependency 'p2' not found"}},
  };
  for (const Case& c : cases) {
    ActionValidation v = validate_action(c.action, store, tools);
    EXPECT_EQ(issues_of(v), c.issues) << c.name;
    EXPECT_EQ(v.valid(), c.issues.empty()) << c.name;
    EXPECT_EQ(v.action_id, "x");
  }
}

}  // namespace
}  // namespace kel::state
