/*
 * Turns a text expression into one double in three passes: characters to a flat token list, that
 * list to postfix order, and the postfix list to a value on a stack of doubles. A pass runs to its
 * end before the next begins and the first failure ends the work, so a syntax error late in the
 * text is reported ahead of an unknown name early in it. Operand counts are settled while
 * ordering, which is why the evaluation loop can pop its stack without checking. The tool entry
 * point wraps the value in a JSON object.
 */
#include "engine/agent_basics_calculate.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "core/ascii.h"
#include "core/json/value.h"
#include "engine/agent_basics.h"
#include "engine/agent_basics_support.h"

namespace kel::engine {
namespace {

using Kind = ExpressionToken::Kind;

ExpressionToken token(Kind kind, char op = 0) {
  ExpressionToken t;
  t.kind = kind;
  t.op = op;
  return t;
}

ExpressionToken named_token(Kind kind, std::string name) {
  ExpressionToken t = token(kind);
  t.name = std::move(name);
  return t;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_name_start(char c) {
  return core::is_ascii_alpha(c) || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || core::is_ascii_digit(c);
}

// Tokenizing: an operand is expected at the start, after an operator, a
// left parenthesis or a comma; an operator, a comma or a right parenthesis
// after an operand.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The expecting flag alone picks the reader for the next character, so the same sign can mean
  // two things: in "2--3" the first '-' is taken as binary and the second as unary.
  Result<std::vector<ExpressionToken>> run() {
    for (skip_space(); at_ < text_.size(); skip_space()) {
      const bool took = expecting_operand_ ? take_operand() : take_operator();
      // A reader that refuses leaves at_ where it was, so the offset names the offending byte,
      // counted from 0: "2 3" fails at byte 2.
      if (!took) return Err("Parse error: Unexpected token at byte " + std::to_string(at_) + ".");
    }
    // The flag starts out true, so an empty or blank expression ends here as well as "2+". This
    // test comes before the parenthesis count, so "(1+" is reported as a missing argument.
    if (expecting_operand_)
      return Err(std::string("Parse error: Missing argument at the end of expression."));
    if (!open_.empty()) {
      const std::size_t n = open_.size();
      return Err("Parse error: Missing " + std::to_string(n) + " right parenthes" +
                 (n == 1 ? "is." : "es."));
    }
    // The move is needed because tokens_ is a member and would otherwise be copied. It leaves the
    // tokenizer spent, good for one run.
    return std::move(tokens_);
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  void push(ExpressionToken token) { tokens_.push_back(std::move(token)); }

  bool take_operand() {
    const char c = text_[at_];
    if (core::is_ascii_digit(c)) return take_number();
    if (is_name_start(c)) return take_name();
    // Neither a sign nor a left parenthesis completes an operand, so the flag stays true and signs
    // may pile up: "--2" gives two unary tokens and a number.
    if (c == '+' || c == '-') {
      push(token(Kind::unary, c));
    } else if (c == '(') {
      open_.push_back(false);
      push(token(Kind::left_paren));
    } else if (c == ')' && !tokens_.empty() && tokens_.back().kind == Kind::function) {
      // close_paren steps over the character itself, so this must not fall through to the
      // increment below. A bare "()" does not get here, since its last token is a left
      // parenthesis, and is refused.
      return close_paren();  // a call without arguments
    } else {
      return false;
    }
    ++at_;
    return true;
  }

  bool take_operator() {
    const char c = text_[at_];
    if (std::string_view("+-*/%^").find(c) != std::string_view::npos) {
      push(token(Kind::binary, c));
      expecting_operand_ = true;
    } else if (c == ')') {
      return close_paren();
    } else if (c == ',') {
      push(token(Kind::comma));
      expecting_operand_ = true;
    } else {
      return false;
    }
    ++at_;
    return true;
  }

  // A right parenthesis or a comma without its partner passes: the ordering
  // reports it with its token index.
  bool close_paren() {
    if (!open_.empty()) open_.pop_back();
    push(token(Kind::right_paren));
    // A closed group counts as a finished operand, so an operator, comma or parenthesis must
    // follow: "(1)2" is refused at byte 3.
    expecting_operand_ = false;
    ++at_;
    return true;
  }

  // digits, then optionally "." and digits, then optionally an exponent that
  // has at least one digit.
  bool take_number() {
    std::size_t end = at_;
    auto digits = [&] {
      while (end < text_.size() && core::is_ascii_digit(text_[end])) ++end;
    };
    digits();
    if (end < text_.size() && text_[end] == '.') {
      ++end;
      digits();
    }
    if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
      // The exponent is scanned with its own index, and `end` moves only once a digit is seen. In
      // "2e" the number is just 2, and the 'e' left behind is then refused at byte 1.
      std::size_t exp = end + 1;
      if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) ++exp;
      if (exp < text_.size() && core::is_ascii_digit(text_[exp])) {
        end = exp;
        digits();
      }
    }
    double value = 0;
    // from_chars leaves `value` untouched when the result is out of range, so 0 would stand for
    // "1e999" without the second conversion. strtod needs a terminated string, hence the copy.
    if (std::from_chars(text_.data() + at_, text_.data() + end, value).ec ==
        std::errc::result_out_of_range) {
      // Too large or too small for a double: the nearest one, infinity or 0.
      value = std::strtod(std::string(text_.substr(at_, end - at_)).c_str(), nullptr);
    }
    ExpressionToken number = token(Kind::number);
    number.number = value;
    push(std::move(number));
    at_ = end;
    expecting_operand_ = false;
    return true;
  }

  bool take_name() {
    std::size_t end = at_;
    while (end < text_.size() && is_name_char(text_[end])) ++end;
    std::string name(text_.substr(at_, end - at_));
    // Space may stand between a name and its parenthesis, so "max (1,2)" is still a call. The name
    // itself is not checked until evaluation.
    std::size_t after = end;
    while (after < text_.size() && is_space(text_[after])) ++after;
    if (after < text_.size() && text_[after] == '(') {
      open_.push_back(true);
      push(named_token(Kind::function, std::move(name)));
      // The parenthesis is swallowed with the name: the function token stands for both, and
      // "max(1,2)" yields five tokens. The flag stays true because an argument or the closing
      // parenthesis comes next.
      at_ = after + 1;
      return true;
    }
    push(named_token(Kind::variable, std::move(name)));
    at_ = end;
    expecting_operand_ = false;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool expecting_operand_ = true;
  std::vector<bool> open_;  // per open parenthesis: whether it is a call's
  std::vector<ExpressionToken> tokens_;
};

// A higher number binds tighter. The kind is tested first because a unary '-' carries the same op
// as a subtraction and would otherwise get 1.
int precedence(const ExpressionToken& t) {
  if (t.kind == Kind::unary) return 3;
  switch (t.op) {
    case '+':
    case '-':
      return 1;
    case '^':
      return 4;
    default:
      return 2;
  }
}

bool is_operator(const ExpressionToken& t) {
  return t.kind == Kind::binary || t.kind == Kind::unary;
}

// Reverse Polish order by the shunting-yard method, with a running count of
// the operands each emitted token leaves on the evaluation stack.
class Orderer {
 public:
  // Operands go straight to the output while operators and parentheses wait on stack_, so "1+2*3"
  // comes out as 1 2 3 * +.
  Result<std::vector<ExpressionToken>> run(const std::vector<ExpressionToken>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (Status s = take(tokens, i); !s) return Err(std::move(s).error());
    }
    while (!stack_.empty()) {
      if (!is_operator(stack_.back().token)) return mismatched_left(stack_.back().index);
      if (Status s = emit_top(); !s) return Err(std::move(s).error());
    }
    // Exactly one value must remain, which is also what lets the evaluator read its final stack
    // top.
    if (operands_ != 1)
      return Err(std::string("RPN error: Too many operands left at the end of expression."));
    return std::move(output_);
  }

 private:
  struct Pending {
    ExpressionToken token;
    // Position in the input list, kept for error messages because the output order differs from
    // it.
    std::size_t index;
  };

  static Err<std::string> mismatched_left(std::size_t index) {
    return Err("RPN error: Mismatched left parenthesis at token " + std::to_string(index) + ".");
  }

  Status take(const std::vector<ExpressionToken>& tokens, std::size_t i) {
    const ExpressionToken& t = tokens[i];
    switch (t.kind) {
      case Kind::number:
      case Kind::variable:
        return emit(t, i);
      case Kind::unary:
      case Kind::left_paren:
        // A prefix operator has no left operand, so it pushes out nothing. In "2^-1" the waiting
        // '^' still lacks its right side and must stay below the sign.
        stack_.push_back({t, i});
        return {};
      case Kind::function:
        stack_.push_back({t, i});
        // Commas add to this starting count, so "max(1,2)" goes from 1 to 2. The arity is set on
        // the stacked copy; the input tokens stay as they were.
        stack_.back().token.arity =
            (i + 1 < tokens.size() && tokens[i + 1].kind == Kind::right_paren) ? 0 : 1;
        return {};
      case Kind::binary:
        return take_binary(t, i);
      case Kind::comma:
        return take_comma(i);
      case Kind::right_paren:
        return take_right_paren(i);
    }
    return {};
  }

  Status take_binary(const ExpressionToken& t, std::size_t i) {
    const bool right_assoc = t.op == '^';
    while (!stack_.empty() && is_operator(stack_.back().token)) {
      const int top = precedence(stack_.back().token);
      // At equal precedence a left-associative operator lets the waiting one out first, so "8-3-2"
      // is 3, while '^' leaves it waiting, so "2^3^2" is 2^9 = 512. In "-2^2" the sign ranks below
      // '^', stays on the stack and is applied last.
      if (top < precedence(t) || (top == precedence(t) && right_assoc)) break;
      if (Status s = emit_top(); !s) return s;
    }
    stack_.push_back({t, i});
    return {};
  }

  // Emits operators down to the innermost open parenthesis, which stays.
  Status unwind(std::size_t i, std::string_view failure) {
    while (!stack_.empty() && is_operator(stack_.back().token)) {
      if (Status s = emit_top(); !s) return s;
    }
    // On success the stack is not empty and its top is an open parenthesis or a call, which both
    // callers rely on when they read back().
    if (stack_.empty()) return Err(std::string(failure) + std::to_string(i));
    return {};
  }

  Status take_comma(std::size_t i) {
    if (Status s = unwind(i, "RPN error: Unexpected comma at token "); !s) return s;
    // Only a call collects arguments; a comma in a plain group such as "(1,2)" is refused.
    if (stack_.back().token.kind != Kind::function)
      return Err("RPN error: Unexpected comma at token " + std::to_string(i));
    ++stack_.back().token.arity;
    return {};
  }

  Status take_right_paren(std::size_t i) {
    if (Status s = unwind(i, "RPN error: Mismatched right parenthesis at token "); !s) {
      return Err(s.error() + ".");
    }
    Pending open = std::move(stack_.back());
    stack_.pop_back();
    // A call is emitted after its arguments, under the index of its name. Plain parentheses have
    // done their work by now and leave no token.
    if (open.token.kind == Kind::function) return emit(open.token, open.index);
    return {};
  }

  Status emit_top() {
    Pending top = std::move(stack_.back());
    stack_.pop_back();
    return emit(top.token, top.index);
  }

  Status emit(const ExpressionToken& t, std::size_t index) {
    std::size_t needs = 0;
    if (t.kind == Kind::binary) needs = 2;
    if (t.kind == Kind::unary) needs = 1;
    if (t.kind == Kind::function) needs = t.arity;
    // Must come before the subtraction, which is unsigned and would wrap. For 1 2 3 * + the count
    // runs 1, 2, 3, 2, 1.
    if (operands_ < needs)
      return Err("RPN error: Missing operands at token " + std::to_string(index));
    operands_ = operands_ - needs + 1;
    output_.push_back(t);
    return {};
  }

  std::vector<Pending> stack_;
  std::vector<ExpressionToken> output_;
  std::size_t operands_ = 0;
};

double apply_binary(char op, double a, double b) {
  switch (op) {
    case '+':
      return a + b;
    case '-':
      return a - b;
    case '*':
      return a * b;
    case '/':
      return a / b;
    case '%':
      return std::fmod(a, b);
    // The tokenizer makes no other binary operator than '^', so that is what lands here.
    default:
      return std::pow(a, b);
  }
}

double signum(double x) {
  if (std::isnan(x)) return x;
  // Zero has a sign too: 0 gives 1 and -0.0 gives -1, so the result is never 0.
  return std::signbit(x) ? -1.0 : 1.0;
}

using Unary = double (*)(double);

// Names are matched exactly, case included. The lambdas pick the double overload of each library
// function and, capturing nothing, convert to plain function pointers.
std::optional<Unary> unary_function(std::string_view name) {
  static const std::pair<std::string_view, Unary> kTable[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }},
      {"exp", [](double x) { return std::exp(x); }},
      {"ln", [](double x) { return std::log(x); }},
      {"abs", [](double x) { return std::fabs(x); }},
      {"sin", [](double x) { return std::sin(x); }},
      {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},
      {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},
      {"atan", [](double x) { return std::atan(x); }},
      {"sinh", [](double x) { return std::sinh(x); }},
      {"cosh", [](double x) { return std::cosh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},
      {"asinh", [](double x) { return std::asinh(x); }},
      {"acosh", [](double x) { return std::acosh(x); }},
      {"atanh", [](double x) { return std::atanh(x); }},
      {"floor", [](double x) { return std::floor(x); }},
      {"ceil", [](double x) { return std::ceil(x); }},
      {"round", [](double x) { return std::round(x); }},
      {"signum", signum},
  };
  for (const auto& [known, fn] : kTable) {
    if (known == name) return fn;
  }
  return std::nullopt;
}

// The call of `name` on the arguments, or the reason it fails.
Result<double> call_function(std::string_view name, const double* args, std::size_t n) {
  auto wrong_count = [](std::size_t expected) {
    return Err("Expected " + std::to_string(expected) + " arguments");
  };
  if (auto fn = unary_function(name)) {
    if (n != 1) return wrong_count(1);
    return (*fn)(args[0]);
  }
  if (name == "atan2") {
    if (n != 2) return wrong_count(2);
    return std::atan2(args[0], args[1]);
  }
  if (name == "max" || name == "min") {
    if (n == 0) return Err(std::string("Too few arguments"));
    // fmax and fmin pass over a NaN when the other argument is a number, so max(0/0, 1) is 1. A
    // single argument comes back unchanged.
    double best = args[0];
    for (std::size_t i = 1; i < n; ++i)
      best = name == "max" ? std::fmax(best, args[i]) : std::fmin(best, args[i]);
    return best;
  }
  return Err(std::string("Unknown function"));
}

Result<double> variable_value(std::string_view name) {
  if (name == "pi") return std::numbers::pi;
  if (name == "e") return std::numbers::e;
  return Err("Evaluation error: unknown variable `" + std::string(name) + "`.");
}

}  // namespace

Result<std::vector<ExpressionToken>> tokenize_expression(std::string_view expression) {
  return Tokenizer(expression).run();
}

Result<std::vector<ExpressionToken>> order_expression_tokens(
    const std::vector<ExpressionToken>& tokens) {
  return Orderer().run(tokens);
}

Result<double> evaluate_ordered_tokens(const std::vector<ExpressionToken>& rpn) {
  std::vector<double> stack;
  for (const ExpressionToken& t : rpn) {
    if (t.kind == Kind::number) {
      stack.push_back(t.number);
    } else if (t.kind == Kind::variable) {
      auto value = variable_value(t.name);
      if (!value) return value;
      stack.push_back(*value);
    } else if (t.kind == Kind::unary) {
      // A unary plus leaves the value as it is.
      if (t.op == '-') stack.back() = -stack.back();
    } else if (t.kind == Kind::binary) {
      // The right operand was pushed last, so it comes off first; swapping the two would turn 5-3
      // into -2.
      const double b = stack.back();
      stack.pop_back();
      stack.back() = apply_binary(t.op, stack.back(), b);
    } else {
      // The arguments are the last `arity` values, already side by side in call order. They are
      // read in place, so the stack may shrink only after the call.
      auto value = call_function(t.name, stack.data() + stack.size() - t.arity, t.arity);
      if (!value) return Err("Evaluation error: function `" + t.name + "`: " + value.error());
      stack.resize(stack.size() - t.arity);
      stack.push_back(*value);
    }
  }
  return stack.back();
}

Result<double> evaluate_expression(std::string_view expression) {
  auto tokens = tokenize_expression(expression);
  if (!tokens) return Err(std::move(tokens).error());
  auto rpn = order_expression_tokens(*tokens);
  if (!rpn) return Err(std::move(rpn).error());
  return evaluate_ordered_tokens(*rpn);
}

ToolOutcome run_calculate_tool(const ir::Map& parameters) {
  auto expression = required_text_param(parameters, "expression");
  if (!expression) return Err(std::move(expression).error());
  auto value = evaluate_expression(*expression);
  // The stage's own prefix is kept behind this one, as in "failed to evaluate expression: Parse
  // error: ...".
  if (!value) return Err("failed to evaluate expression: " + value.error());
  json::Value result = json::Value::object();
  // JSON has no infinity or NaN, so 1/0 succeeds with a null result.
  result["result"] = std::isfinite(*value) ? json::Value(*value) : json::Value(nullptr);
  return result;
}

}  // namespace kel::engine
