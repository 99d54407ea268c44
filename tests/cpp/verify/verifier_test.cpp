// The verifier through its JSON entry point: issues, levels, conflicts,
// the simulated state and the verdict.
#include <gtest/gtest.h>

#include "proposal_text.h"
#include "verify/verify_json.h"

namespace kel::verify::testing {
namespace {

// Runs the verifier and folds an error into the returned text. The defaults mean an empty initial
// state, no check of tools against a registry, and a limit of 30 actions.
std::string verify(const std::string& text, std::optional<std::string_view> state = std::nullopt,
                   std::optional<std::vector<std::string>> tools = std::nullopt,
                   std::uint64_t max_actions = 30) {
  auto out = verify_json(text, state, tools, max_actions);
  return out ? *out : "error: " + out.error();
}

// The "issues" member of a verification text.
std::string issues_of(const std::string& verified) {
  // The 9 is the length of `"issues":`. The cut relies on `simulated_state` being the member
  // written right after `issues`, and on the text coming from a verification that succeeded.
  const std::size_t begin = verified.find(R"("issues":)") + 9;
  return verified.substr(begin, verified.find(R"(,"simulated_state")") - begin);
}

// Builds `n` reads with ids `a0` to `a(n-1)` and no dependencies or preconditions, so that the
// number of actions is the one thing that can raise an issue.
std::string many_actions(int n) {
  std::string actions;
  for (int i = 0; i < n; ++i) {
    if (i > 0) actions += ",";
    actions.append(R"({"id":"a)").append(std::to_string(i)).append(R"(","type":"state_read"})");
  }
  return R"({"actions":[)" + actions + "]}";
}

TEST(Verifier, EmptyProposal) {
  EXPECT_EQ(
      verify(R"({"actions":[]})"),
      R"({"conflicts":[],"execution_levels":[],"issues":[],"simulated_state":{},"valid":true})");
  // Object keys come out sorted at both depths, whatever their order in the input, and 1.0 keeps
  // its fraction.
  EXPECT_EQ(
      verify(R"({"actions":[]})", R"({"b":{"z":1,"a":[1.0]},"a":null})"),
      R"({"conflicts":[],"execution_levels":[],"issues":[],"simulated_state":{"a":null,"b":{"a":[1.0],"z":1}},"valid":true})");
}

TEST(Verifier, Issues) {
  const std::string pre_x = R"("preconditions":[{"key":"x","operator":"eq","value":1}])";
  // Expected texts with a closing parenthesis right before a quote, such as `(2x)"`, need the `~`
  // delimiter, because a plain raw string would end there. Equal calls are matched by tool and
  // parameters, ignoring key order but not number kind: two give a warning, three an error, both
  // reported under the id `proposal`.
  const struct {
    const char* name;
    std::string proposal;
    // No value skips the registry check, while an empty list means that no tool is registered, so
    // a call to `t` becomes an error.
    std::optional<std::vector<std::string>> tools;
    std::string issues;
  } cases[] = {
      {"31 actions over a limit of 30", many_actions(31), std::nullopt,
       R"~([{"action_id":"a0","message":"excessive actions: 31 (limit 30)","severity":"warning"}])~"},
      {"30 actions at the limit", many_actions(30), std::nullopt, "[]"},
      {"two equal calls, keys in any order",
       proposal({call("c1", "t", R"({"a":1,"b":2})"), call("c2", "t", R"({"b":2,"a":1})")}),
       std::nullopt,
       R"~([{"action_id":"proposal","message":"duplicate tool call: t (2x)","severity":"warning"}])~"},
      {"three equal calls", proposal({call("c1", "ns:t"), call("c2", "ns:t"), call("c3", "ns:t")}),
       std::nullopt,
       R"~([{"action_id":"proposal","message":"repeated identical tool call: ns:t (3x) — likely loop","severity":"error"}])~"},
      {"same tool, other parameters",
       proposal({call("c1", "t", R"({"a":1})"), call("c2", "t", R"({"a":1.0})")}), std::nullopt,
       "[]"},
      {"precondition on an earlier level's write",
       proposal({write("w", "x", "1"),
                 R"({"id":"r","type":"state_read","state_dependencies":["x"],)" + pre_x + "}"}),
       std::nullopt, "[]"},
      {"precondition before the writer",
       proposal({R"({"id":"r","type":"state_read",)" + pre_x + "}", write("w", "x", "1")}),
       std::nullopt,
       R"([{"action_id":"r","message":"precondition will fail: key 'x' has no value","severity":"error"}])"},
      {"dependency not yet written",
       proposal({R"({"id":"r","type":"state_read","state_dependencies":["k"]})"}), std::nullopt,
       R"([{"action_id":"r","message":"state dependency 'k' not available at this point","severity":"error"}])"},
      {"a write without value still writes null",
       proposal({R"({"id":"w","type":"state_write","parameters":{"key":"k"}})",
                 R"({"id":"r","type":"state_read","state_dependencies":["k"]})"}),
       std::nullopt, "[]"},
      {"unregistered tool", proposal({call("c", "t"), R"({"id":"n","type":"tool_call"})"}),
       std::vector<std::string>{},
       R"([{"action_id":"c","message":"tool 't' is not registered","severity":"error"},)"
       R"({"action_id":"n","message":"tool_call action has no tool specified","severity":"error"}])"},
      {"registered tool", proposal({call("c", "t")}), std::vector<std::string>{"t", "t"}, "[]"},
      {"calls without a tool are not counted as repeats",
       proposal({R"({"id":"n1","type":"tool_call"})", R"({"id":"n2","type":"tool_call"})"}),
       std::nullopt,
       R"([{"action_id":"n1","message":"tool_call action has no tool specified","severity":"error"},)"
       R"({"action_id":"n2","message":"tool_call action has no tool specified","severity":"error"}])"},
  };
  for (const auto& c : cases) {
    const std::string out = verify(c.proposal, std::nullopt, c.tools);
    EXPECT_EQ(issues_of(out), c.issues) << c.name;
    // The verdict depends on errors alone: two equal calls give a warning and stay valid, three
    // give an error and do not. The quotes in the search keep it to the severity value.
    EXPECT_EQ(out.ends_with(R"("valid":true})"), c.issues.find(R"("error")") == std::string::npos)
        << c.name;
  }
}

TEST(Verifier, WriteConflicts) {
  // A read that declares an expected effect on `k` counts as a writer of `k`.
  const std::string effect_k = R"({"id":"b","type":"state_read","expected_effects":{"k":2}})";
  // A conflict is a pair of different actions writing the same key with no dependency declared,
  // listed in proposal order, so three writers give three pairs. An action that writes a key twice
  // does not conflict with itself, and the number 1 as a key does not match the string `1`.
  const struct {
    const char* name;
    std::string proposal;
    std::string conflicts;
  } cases[] = {
      {"a write and an effect", proposal({write("a", "k", "1"), effect_k}), R"([["a","b","k"]])"},
      {"the first writer depends on the key",
       proposal({write("a", "k", "1", R"(["k"])"), effect_k}), "[]"},
      {"three writers",
       proposal({write("1", "k", "1"), write("2", "k", "2"), write("3", "k", "3")}),
       R"([["1","2","k"],["1","3","k"],["2","3","k"]])"},
      {"one action writing a key twice",
       proposal(
           {R"({"id":"s","type":"state_write","parameters":{"key":"k"},"expected_effects":{"k":1}})"}),
       "[]"},
      {"a numeric key writes nothing",
       proposal(
           {R"({"id":"a","type":"state_write","parameters":{"key":1}})", write("b", "1", "1")}),
       "[]"},
  };
  for (const auto& c : cases) {
    const std::string out = verify(c.proposal);
    // The 13 is the length of `{"conflicts":`, which works because `conflicts` is the first member
    // of the output.
    EXPECT_EQ(out.substr(13, out.find(R"(,"execution_levels")") - 13), c.conflicts) << c.name;
  }
  // The same conflict also shows up as a warning, charged to the first action and naming the
  // second.
  EXPECT_EQ(
      issues_of(verify(proposal({write("a", "k", "1"), effect_k}))),
      R"~([{"action_id":"a","message":"write conflict on 'k' with action b (no dependency declared)","severity":"warning"}])~");
}

TEST(Verifier, LevelsAndFinalState) {
  // `e` writes `k` twice, as its own value and as an expected effect; the effect is applied last
  // and wins. Its dependency on `k` puts it in the second level and keeps it from conflicting with
  // `w1`.
  const std::string text = proposal(
      {write("w1", "k", "1"), R"({"id":"r","type":"state_read","state_dependencies":["k"]})",
       R"({"id":"e","type":"state_write","parameters":{"key":"k","value":"own"},"expected_effects":{"k":"effect"},"state_dependencies":["k"]})"});
  // r's dependency is on the last writer of k, which stands after it: r
  // shares w1's level, yet sees w1's write, which is simulated first.
  EXPECT_EQ(verify(text, R"({"other":true})"),
            R"({"conflicts":[],"execution_levels":[["w1","r"],["e"]],"issues":[],)"
            R"("simulated_state":{"k":"effect","other":true},"valid":true})");
}

TEST(Verifier, InitialStateIsAvailableFromTheFirstAction) {
  const std::string reads_k =
      proposal({R"({"id":"r","type":"state_read","state_dependencies":["k"]})"});
  // A key present with a null value satisfies the dependency. Without this state the same read is
  // reported as `not available at this point`.
  EXPECT_EQ(
      verify(reads_k, R"({"k":null})"),
      R"({"conflicts":[],"execution_levels":[["r"]],"issues":[],"simulated_state":{"k":null},"valid":true})");
}

TEST(Verifier, ParseErrorsComeFirst) {
  // In the second case both texts are broken and the proposal's error wins; the state's error
  // appears in the third, where the proposal reads. A state must be an object, so even an empty
  // array is refused.
  const struct {
    std::string proposal;
    std::optional<std::string_view> state;
    std::string error;
  } cases[] = {
      {"{}", std::nullopt,
       "error: invalid proposal JSON: missing field `actions` at line 1 column 2"},
      {"{", "[", "error: invalid proposal JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"actions":[]})", "[]",
       "error: invalid state JSON: invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.proposal, c.state), c.error);
}

}  // namespace
}  // namespace kel::verify::testing
