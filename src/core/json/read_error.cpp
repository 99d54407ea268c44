/*
 * Builds the message texts of read failures. Unexpected::describe words the offending value, the
 * invalid_* builders join it or a length to an expectation, and the field and variant builders
 * list the accepted names through one_of. The builders leave the position at zero, and display()
 * adds line and column only once a position has been set.
 */
#include "core/json/read_error.h"

#include "core/json/debug_text.h"
#include "core/json/number_format.h"

namespace kel::json {

std::string ReadError::display() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The number kinds break out of the switch to share the closing backtick below; the other kinds
// return their finished text directly.
std::string Unexpected::describe() const {
  std::string out;
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      out = "integer `";
      append_u64(out, u);
      break;
    case Kind::signed_integer:
      out = "integer `";
      append_i64(out, i);
      break;
    case Kind::floating:
      out = "floating point `";
      // A whole float keeps its fraction, so 1.0 reads as `1.0` and cannot be mistaken for the
      // integer `1`. A non-finite value shows as `null`.
      write_f64(out, f);
      break;
    case Kind::string:
      out = "string ";
      // Debug quoting supplies the quotes and escapes line breaks, so no backticks are added.
      append_debug_str(out, text);
      return out;
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
  }
  out.push_back('`');
  return out;
}

// The text view inside `found` is copied into the message here, so the error may outlive the value
// it describes. A true where a string was wanted gives "invalid type: boolean `true`, expected a
// string".
ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  return {"invalid type: " + found.describe() + ", expected " + std::string(expected)};
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return {"invalid value: " + found.describe() + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::uint64_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

ReadError missing_field(std::string_view name) {
  return {"missing field `" + std::string(name) + "`"};
}

ReadError duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}

ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // An empty list needs its own wording, since one_of would return "one of " with nothing after
  // it.
  if (expected.empty()) return {"unknown field `" + std::string(name) + "`, there are no fields"};
  return {"unknown field `" + std::string(name) + "`, expected " + one_of(expected)};
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return {"unknown variant `" + std::string(name) + "`, there are no variants"};
  }
  return {"unknown variant `" + std::string(name) + "`, expected " + one_of(expected)};
}

ReadError custom_error(std::string message) {
  return {std::move(message)};
}

// One name stands alone and two are joined by "or"; the "one of" list starts at three.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return std::string("`").append(n).append("`"); };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// Only a count of 1 takes the singular; 0 gives "with 0 elements".
std::string with_elements(std::string_view prefix, std::size_t count) {
  return std::string(prefix) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace kel::json
