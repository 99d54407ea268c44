// simulate, optimize and equivalent through their JSON entry points.
#include <gtest/gtest.h>

#include "formats/proposal_json.h"
#include "proposal_text.h"
#include "verify/simulation.h"
#include "verify/verify_json.h"

namespace kel::verify::testing {
namespace {

// Turns a result into one string, an error under the prefix `error: `, so a table can keep
// expected values and expected failures in the same column.
template <class T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  // Has to be `if constexpr`: a bool does not convert to std::string, so `return *r` must be
  // discarded for that type or the template would not compile.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return *r;
  }
}

TEST(Simulation, FinalStates) {
  // In the third case both checks fail, since nothing provides `none` or `q`, yet `k` is still
  // set. In the last, `b` depends on `k` and so runs a level after `a`: 2 replaces 1, while `x`
  // stays from the initial state.
  const struct {
    const char* name;
    std::string proposal;
    std::optional<std::string_view> state;
    std::string result;
  } cases[] = {
      {"nothing written, no state", proposal({}), std::nullopt, "{}"},
      {"nothing written", proposal({}), R"({"a":1})", R"({"a":1})"},
      {"failing checks do not stop writes",
       proposal(
           {R"({"id":"w","type":"state_write","parameters":{"key":"k","value":[1]},"state_dependencies":["none"],"preconditions":[{"key":"q","operator":"exists","value":null}]})"}),
       std::nullopt, R"({"k":[1]})"},
      {"the later level wins", proposal({write("a", "k", "1"), write("b", "k", "2", R"(["k"])")}),
       R"({"x":0})", R"({"k":2,"x":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(simulate_json(c.proposal, c.state)), c.result) << c.name;
  // Both arguments are malformed, so the expected text pins that the proposal's error is the one
  // reported.
  EXPECT_EQ(shown(simulate_json("{}", R"([)")),
            "error: invalid proposal JSON: missing field `actions` at line 1 column 2");
}

TEST(Optimization, KeepsOnlyDependenciesSomeActionWrites) {
  // `later` is the one string key written here, so `nobody` and `num` are dropped. A writer may
  // stand after its reader, and a repeated dependency stays repeated.
  const std::string text =
      R"({"id":"p","source":"s","timestamp":"2024-01-02T03:04:05Z","context":{"c":1},"actions":[)"
      R"({"id":"r","type":"state_read","state_dependencies":["later","nobody","num","later"],"parameters":{"q":1}},)"
      R"({"id":"w","type":"state_write","parameters":{"key":"later"}},)"
      R"({"id":"n","type":"state_write","parameters":{"key":5},"state_dependencies":["num"]}]})";
  const std::string out = shown(optimize_json(text));
  EXPECT_NE(
      out.find(
          R"("id":"r","type":"state_read","parameters":{"q":1},"preconditions":[],"expected_effects":{},"state_dependencies":["later","later"])"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"("id":"n","type":"state_write","parameters":{"key":5},"preconditions":[],"expected_effects":{},"state_dependencies":[])"),
      std::string::npos)
      << out;
  EXPECT_TRUE(out.starts_with(R"({"id":"p","source":"s","actions":[)")) << out;
  EXPECT_TRUE(out.ends_with(R"(],"timestamp":"2024-01-02T03:04:05Z","context":{"c":1}})")) << out;
}

TEST(Equivalence, ComparesFinalStatesStrictly) {
  // Equality includes the kind of number: 1 and 1.0 differ. When both texts are bad, the error of
  // the first is given.
  const struct {
    const char* name;
    std::string first, second, result;
  } cases[] = {
      {"same writes, other order", proposal({write("a", "k", "1"), write("b", "j", "2")}),
       proposal({write("c", "j", "2"), write("d", "k", "1")}), "true"},
      {"x = 1 against nothing: differs from the empty state", proposal({write("a", "x", "1")}),
       proposal({}), "false"},
      {"1 against 1.0", proposal({write("a", "k", "1")}), proposal({write("a", "k", "1.0")}),
       "false"},
      {"two empty proposals", proposal({}), proposal({}), "true"},
      {"both bad", "[", "{",
       "error: invalid proposal1 JSON: EOF while parsing a list at line 1 column 1"},
      {"second bad", proposal({}), "{}",
       "error: invalid proposal2 JSON: missing field `actions` at line 1 column 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(equivalent_json(c.first, c.second)), c.result) << c.name;
}

TEST(Equivalence, GivenTestStates) {
  auto read = [](const std::string& text) {
    return formats::parse_action_proposal_json(text).value();
  };
  const ir::ActionProposal keeps = read(proposal({write("a", "x", "1")}));
  const ir::ActionProposal nothing = read(proposal({}));
  ir::Map x_is_one;
  // Must equal the 1 that `keeps` writes, or the second case below would not hold.
  x_is_one.emplace("x", json::Value(std::uint64_t{1}));
  // The proposals must agree on all given states. With no states they count as equivalent,
  // although they differ on an empty one; from `x` = 1 both end with `x` = 1; adding an empty
  // state gives `x` = 1 against nothing, hence false.
  const struct {
    std::vector<ir::Map> states;
    bool equivalent;
  } cases[] = {{{}, true}, {{x_is_one}, true}, {{x_is_one, ir::Map{}}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(proposals_equivalent(keeps, nothing, c.states), c.equivalent) << c.states.size();
  }
}

}  // namespace
}  // namespace kel::verify::testing
