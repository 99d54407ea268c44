// The calculate tool and its evaluator's stages.
#include "engine/agent_basics_calculate.h"
#include "tool_tree.h"

namespace kel::engine::testing {
namespace {

// Results are doubles printed as JSON, so 2+2 gives 4.0 and infinities or NaN become null. Powers
// group to the right, 2^3^2 being 2^9 = 512 and not 64, and bind tighter than a leading minus. The
// remainder takes the sign of the dividend, and round moves halves away from zero. signum sees the
// sign of zero, so -0.0 gives -1.
TEST(CalculateTool, Values) {
  const struct {
    const char* expression;
    const char* result;
  } cases[] = {
      {"2+2", "4.0"},
      {"1/0", "null"},
      {"0/0", "null"},
      {"2^3^2", "512.0"},
      {"-2^2", "-4.0"},
      {"2^-1", "0.5"},
      {"7 % 3", "1.0"},
      {"-7 % 3", "-1.0"},
      {"1 - 2 - 3", "-4.0"},
      {"2 * (3 + 4)", "14.0"},
      {"--3", "3.0"},
      {"+3", "3.0"},
      {"1.5e3", "1500.0"},
      {"2.", "2.0"},
      {"1e999", "null"},
      {"sqrt(16)", "4.0"},
      {"sqrt(-1)", "null"},
      {"ln(0)", "null"},
      {"max(1, 5, 3)", "5.0"},
      {"min(4)", "4.0"},
      {"round(2.5)", "3.0"},
      {"round(-2.5)", "-3.0"},
      {"signum(-0.0)", "-1.0"},
      {"signum(0)", "1.0"},
      {"atan2(0, -1) - pi", "0.0"},
      {"floor(-1.5) + ceil(1.2)", "0.0"},
      {"e", "2.718281828459045"},
      {"abs(-3) * cos(0)", "3.0"},
      {" 1 +\t2 ", "3.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("calculate", {{"expression", c.expression}}),
              std::string(R"({"result":)") + c.result + "}")
        << c.expression;
  }
}

// The prefix names the stage that failed: tokenizing, ordering into RPN, or evaluation. Parse
// errors count bytes, RPN errors count tokens from 0, and a function name with its parenthesis is
// one token: in max(1),2 the comma is token 3. The earlier stage wins, so (1,2 reports the missing
// parenthesis and not the comma. Unknown names and wrong argument counts show up only at
// evaluation.
TEST(CalculateTool, Failures) {
  const struct {
    json::Value expression;
    const char* error;
  } cases[] = {
      {"", "Parse error: Missing argument at the end of expression."},
      {"2+", "Parse error: Missing argument at the end of expression."},
      {"(1+2", "Parse error: Missing 1 right parenthesis."},
      {"((1", "Parse error: Missing 2 right parentheses."},
      {"1+)", "Parse error: Unexpected token at byte 2."},
      {"2 x", "Parse error: Unexpected token at byte 2."},
      {"1)", "RPN error: Mismatched right parenthesis at token 1."},
      {"(1+2))", "RPN error: Mismatched right parenthesis at token 5."},
      {"max(1),2", "RPN error: Unexpected comma at token 3"},
      {"(1,2)", "RPN error: Unexpected comma at token 2"},
      {"1,2", "RPN error: Unexpected comma at token 1"},
      {"max((1,2))", "RPN error: Unexpected comma at token 3"},
      {"(1,2", "Parse error: Missing 1 right parenthesis."},
      {"2 $ 3", "Parse error: Unexpected token at byte 2."},
      {"x+1", "Evaluation error: unknown variable `x`."},
      {"max()", "Evaluation error: function `max`: Too few arguments"},
      {"sqrt(1, 2)", "Evaluation error: function `sqrt`: Expected 1 arguments"},
      {"atan2(1)", "Evaluation error: function `atan2`: Expected 2 arguments"},
      {"foo(1)", "Evaluation error: function `foo`: Unknown function"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("calculate", {{"expression", c.expression}}),
              std::string("error: failed to evaluate expression: ") + c.error)
        << c.expression;
  }
  // A number in place of the string is treated like an absent parameter.
  EXPECT_EQ(call("calculate", {{"expression", 2}}), "error: missing 'expression' parameter");
}

// The ordering stage checks token sequences, also those that the tokenizer never lets
// through.
TEST(ExpressionOrdering, RejectsMalformedSequences) {
  using Kind = ExpressionToken::Kind;
  // Builds a token with just its kind and operator set, which is enough for a stage that rejects
  // sequences by their shape.
  auto t = [](Kind kind, char op = 0) {
    ExpressionToken token;
    token.kind = kind;
    token.op = op;
    return token;
  };
  const ExpressionToken one = t(Kind::number);
  // An unclosed parenthesis, a dangling operator and two adjacent numbers would fail earlier, as
  // parse errors, if they came in as text. Feeding tokens directly shows that this stage detects
  // them itself.
  const struct {
    std::vector<ExpressionToken> tokens;
    const char* error;
  } cases[] = {
      {{t(Kind::left_paren), one}, "RPN error: Mismatched left parenthesis at token 0."},
      {{one, t(Kind::right_paren)}, "RPN error: Mismatched right parenthesis at token 1."},
      {{one, t(Kind::comma), one}, "RPN error: Unexpected comma at token 1"},
      {{one, t(Kind::binary, '+')}, "RPN error: Missing operands at token 1"},
      {{one, one}, "RPN error: Too many operands left at the end of expression."},
  };
  for (const auto& c : cases) {
    auto ordered = order_expression_tokens(c.tokens);
    // Stops before error() is read from a result that succeeded.
    ASSERT_FALSE(ordered.ok()) << c.error;
    EXPECT_EQ(ordered.error(), c.error);
  }
}

}  // namespace
}  // namespace kel::engine::testing
