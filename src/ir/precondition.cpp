/*
 * Decides a precondition by its operator. The existence operators and "contains" are settled first
 * because each treats a pending write in its own way; the remaining ones hold at once for a
 * pending key, and otherwise compare_value tests the stored value. Every helper that returns a
 * message uses none for success.
 */
#include "ir/precondition.h"

#include "core/json/writer.h"

namespace kel::ir {
namespace {

// A JSON string gives its characters; any other value its compact text.
std::string containment_text(const json::Value& v) {
  // Without its quotes a string can match inside a longer one. The match is textual, so the number
  // 1 is found in [1,2] and also in 12.
  if (v.is_string()) return v.get<std::string>();
  return json::to_compact(v);
}

// Integers beyond 2^53 may round: 9007199254740993 and 9007199254740992 become the same double, so
// "gt" between them is false.
double as_f64(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

std::optional<bool> ordered(const std::string& op, double a, double b) {
  if (op == "gt") return a > b;
  if (op == "gte") return a >= b;
  if (op == "lt") return a < b;
  if (op == "lte") return a <= b;
  return std::nullopt;
}

std::optional<std::string> check_contains(const Precondition& pre, const StateView& state) {
  auto value = state.get(pre.key);
  if (!value) {
    // Reached only when no value is held; a held value is checked even if the key is also pending.
    if (state.is_pending_write(pre.key)) return std::nullopt;
    return "key '" + pre.key + "' has no value, cannot check contains";
  }
  const std::string needle = containment_text(pre.value);
  // An empty needle holds for any value present, but a missing key has already failed above.
  if (needle.empty() || containment_text(*value).find(needle) != std::string::npos)
    return std::nullopt;
  return "key '" + pre.key + "' does not contain " + json::to_compact(pre.value);
}

bool exists_or_pending(const Precondition& pre, const StateView& state) {
  return state.exists(pre.key) || state.is_pending_write(pre.key);
}

std::optional<std::string> compare_value(const Precondition& pre, const json::Value& v) {
  const std::string& op = pre.op;
  if (op == "eq") {
    if (json::strict_equal(v, pre.value)) return std::nullopt;
    return "'" + pre.key + "' is " + json::to_compact(v) + ", need " + json::to_compact(pre.value);
  }
  if (op == "neq") {
    if (!json::strict_equal(v, pre.value)) return std::nullopt;
    return "'" + pre.key + "' is " + json::to_compact(v) + ", must not be";
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    const std::string shown = json::to_compact(v) + " " + op + " " + json::to_compact(pre.value);
    if (!v.is_number() || !pre.value.is_number())
      return "cannot compare '" + pre.key + "': " + shown;
    // The dereference relies on the operator list tested above matching the one in ordered, so
    // extend both together.
    if (*ordered(op, as_f64(v), as_f64(pre.value))) return std::nullopt;
    return "'" + pre.key + "' is " + json::to_compact(v) + ", need " + op + " " +
           json::to_compact(pre.value);
  }
  return "unknown operator '" + op + "'";
}

}  // namespace

std::optional<std::string> evaluate_precondition(const Precondition& pre, const StateView& state) {
  if (pre.op == "not_exists") {
    if (exists_or_pending(pre, state)) return "key '" + pre.key + "' exists";
    return std::nullopt;
  }
  if (pre.op == "contains") return check_contains(pre, state);
  if (pre.op == "exists") {
    if (exists_or_pending(pre, state)) return std::nullopt;
    return "key '" + pre.key + "' does not exist";
  }
  // Comes before the read, so a held value is not compared while a write is pending.
  if (state.is_pending_write(pre.key)) return std::nullopt;
  auto value = state.get(pre.key);
  if (!value) return "key '" + pre.key + "' has no value";
  return compare_value(pre, *value);
}

}  // namespace kel::ir
