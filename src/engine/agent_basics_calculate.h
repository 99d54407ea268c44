// The arithmetic evaluator behind the calculate tool: 64-bit floating-point
// numbers, the constants pi and e, + - * / % ^, signs, parentheses and a
// fixed set of functions. Nothing is ever handed to a shell or interpreter.
//
// Three stages, each with its own failure prefix: tokenizing ("Parse error:
// ", byte positions), ordering into reverse Polish notation ("RPN error: ",
// token positions from 0) and evaluating ("Evaluation error: "). The
// tokenizer only lets well-formed sequences through; the ordering stage still
// checks what it is given. Division by zero and arguments outside a
// function's domain give infinities or NaN, not failures.
//
// Precedence, loosest first: binary + and -; * / and % (remainder with the
// sign of the dividend); unary + and -; ^ (right-associative), so -2^2 is -4
// and 2^-1 is 0.5.
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kel::engine {

struct ExpressionToken {
  enum class Kind { number, variable, function, binary, unary, left_paren, right_paren, comma };
  Kind kind = Kind::number;
  double number = 0;      // for number
  std::string name;       // for variable and function
  char op = 0;            // for binary and unary: one of + - * / % ^
  std::size_t arity = 0;  // for function, set by the ordering stage
};

Result<std::vector<ExpressionToken>> tokenize_expression(std::string_view expression);
Result<std::vector<ExpressionToken>> order_expression_tokens(
    const std::vector<ExpressionToken>& tokens);
// Precondition: `rpn` came from order_expression_tokens.
Result<double> evaluate_ordered_tokens(const std::vector<ExpressionToken>& rpn);

// All three stages; the failure is the stage's prefixed message.
Result<double> evaluate_expression(std::string_view expression);

}  // namespace kel::engine
