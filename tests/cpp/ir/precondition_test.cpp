// Precondition evaluation: every operator against values, absent keys and
// pending writes, with the exact messages.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/json/reader.h"
#include "ir/precondition.h"

namespace kel::ir {
namespace {

// A view over fixed values, with some keys reported as pending writes.
class FixedView final : public StateView {
 public:
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, json::Value, std::less<>> values;
  // Kept apart from the values, so a key can be pending while get and exists still report it as
  // absent.
  std::set<std::string, std::less<>> pending;
  // An empty optional means the key is absent; a stored JSON null comes back as a present value.
  // The "x" and "y" rows depend on that difference.
  std::optional<json::Value> get(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool exists(std::string_view key) const override { return values.find(key) != values.end(); }
  bool is_pending_write(std::string_view key) const override {
    return pending.find(key) != pending.end();
  }
};

json::Value parse(std::string_view text) {
  return json::parse_value(text).value();
}

struct Case {
  const char* key;
  const char* op;
  // Parsed for each row, so operators that need no operand still carry a valid "null".
  const char* expected_json;
  const char* message;  // "" when the precondition holds
};

void run(const FixedView& view, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Precondition pre{c.key, c.op, parse(c.expected_json), ""};
    auto got = evaluate_precondition(pre, view);
    // The rows share the checks below, so the trace is what names the failing row.
    SCOPED_TRACE(std::string(c.key) + " " + c.op + " " + c.expected_json);
    if (*c.message == '\0') {
      // The message is dereferenced only when the check fails, which is when there is one.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // A fatal failure returns from this helper, so the later rows of the same call are skipped.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.message);
    }
  }
}

// Equality is strict about number types: integer 1 is not eq to 1.0, and neq holds. Ordering
// compares across them, so 2.5 is gt 2, but a number against text is an error message. For arrays,
// contains accepts "1,2", which is no element but occurs in the compact text [1,2,3]; 23 is
// neither an element nor in that text.
TEST(Precondition, ComparesValuesStrictlyAndNumericallyOrdered) {
  FixedView view;
  view.values = {{"n", parse("1")},       {"m", parse("5")}, {"s", parse("\"hello world\"")},
                 {"a", parse("[1,2,3]")}, {"x", nullptr},    {"f", parse("2.5")}};
  run(view, {
                {"n", "eq", "1.0", "'n' is 1, need 1.0"},
                {"n", "neq", "1.0", ""},
                {"n", "neq", "1", "'n' is 1, must not be"},
                {"m", "gt", "3", ""},
                {"m", "gte", "5", ""},
                {"m", "lt", "5", "'m' is 5, need lt 5"},
                {"m", "lte", "-1", "'m' is 5, need lte -1"},
                {"f", "gt", "2", ""},
                {"m", "gt", "\"3\"", "cannot compare 'm': 5 gt \"3\""},
                {"s", "contains", "\"world\"", ""},
                {"s", "contains", "\"\"", ""},
                {"s", "contains", "\"World\"", "key 's' does not contain \"World\""},
                {"a", "contains", "2", ""},
                {"a", "contains", "\"1,2\"", ""},
                {"a", "contains", "23", "key 'a' does not contain 23"},
                {"x", "exists", "null", ""},
                {"x", "not_exists", "null", "key 'x' exists"},
                {"x", "eq", "null", ""},
                {"n", "EQ", "1", "unknown operator 'EQ'"},
            });
}

// Absence is reported before the operator name is checked: "EQ" on a missing key gives "has no
// value", while on a present key it gives "unknown operator". An absent key is not eq to null
// either, although a stored null is.
TEST(Precondition, AbsentKeys) {
  FixedView view;
  run(view, {
                {"y", "exists", "null", "key 'y' does not exist"},
                {"y", "not_exists", "null", ""},
                {"y", "contains", "\"a\"", "key 'y' has no value, cannot check contains"},
                {"y", "eq", "null", "key 'y' has no value"},
                {"y", "EQ", "null", "key 'y' has no value"},
            });
}

// A pending write settles the result before the operand or the operator name is looked at, so even
// "whatever" holds. Only not_exists fails, because the key is going to be there.
TEST(Precondition, PendingWriteSatisfiesAllButNotExists) {
  FixedView view;
  view.pending = {"p"};
  run(view, {
                {"p", "exists", "null", ""},
                {"p", "contains", "\"z\"", ""},
                {"p", "eq", "7", ""},
                {"p", "gt", "\"q\"", ""},
                {"p", "whatever", "1", ""},
                {"p", "not_exists", "null", "key 'p' exists"},
            });
}

}  // namespace
}  // namespace kel::ir
