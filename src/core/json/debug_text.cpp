/*
 * Renders strings and JSON values as debug text, appending to the caller's buffer.
 * append_debug_str decodes one code point at a time and either copies its bytes, lets
 * append_escape write an escape, or substitutes the replacement character. append_json_debug_form
 * recurses through arrays and objects and sends both keys and string values through that same
 * string path. ICU's character data decides what is escaped.
 */
#include "core/json/debug_text.h"

#include "core/json/number_format.h"
#include "core/unicode.h"

#include <unicode/uchar.h>

// nlohmann's own header rather than core/json/value.h: the read errors below
// value.h quote their texts through this file.
#include <nlohmann/json.hpp>

namespace kel::json {

namespace {

bool is_printable(char32_t c) {
  // The plain space must be let through first: its category is U_SPACE_SEPARATOR, which the switch
  // rejects.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Grapheme extenders count as printable by category, but copied bare they would visually join the
// character before them, even the opening quote.
bool needs_unicode_escape(char32_t c) {
  return !is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

// The backslash escapes that stand for one character, or nullptr.
const char* short_escape(char32_t c) {
  switch (c) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\0':
      return "\\0";
    default:
      return nullptr;
  }
}

// Writes the escape of one character; returns false for a character that is
// copied as it is.
bool append_escape(std::string& out, char32_t c) {
  if (const char* escape = short_escape(c)) {
    out += escape;
    return true;
  }
  if (!needs_unicode_escape(c)) return false;
  append_unicode_escape(out, c);
  return true;
}

void append_number(std::string& out, const nlohmann::json& value) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // those above the int64 maximum would come out wrong as signed.
  if (value.is_number_unsigned()) {
    append_u64(out, value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    append_i64(out, value.get<std::int64_t>());
  } else {
    write_f64(out, value.get<double>());
  }
}

// Puts ", " before every item but the first, so an empty list is just `open` followed by `close`.
template <class Items, class AppendItem>
void append_list(std::string& out, const char* open, const Items& items, AppendItem append_item,
                 const char* close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_item(item);
  }
  out += close;
}

}  // namespace

void append_debug_str(std::string& out, std::string_view utf8) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < utf8.size();) {
    const core::Utf8Step step = core::decode_utf8_at(utf8, pos);
    // An ill-formed sequence yields one replacement character per decoding step. The loop relies
    // on the step length being nonzero to move forward.
    if (!step.valid) {
      core::append_utf8(out, core::kReplacementCharacter);
      pos += step.length;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(utf8[pos]);
    // Printable ASCII skips the ICU lookups. 0x7F is left out because it is a control character,
    // and lead bytes of longer sequences also go to append_escape.
    const bool plain_ascii = byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    if (!plain_ascii && append_escape(out, step.code_point)) {
      pos += step.length;
      continue;
    }
    out.append(utf8.substr(pos, step.length));
    pos += step.length;
  }
  out.push_back('"');
}

std::string debug_str(std::string_view utf8) {
  std::string out;
  append_debug_str(out, utf8);
  return out;
}

// Nested values are written in place: {"a": [true], "b": 1} becomes Object {"a": Array
// [Bool(true)], "b": Number(1)}.
void append_json_debug_form(std::string& out, const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      out += "Number(";
      append_number(out, value);
      out.push_back(')');
      return;
    case Kind::string:
      out += "String(";
      append_debug_str(out, value.get_ref<const std::string&>());
      out.push_back(')');
      return;
    case Kind::array:
      append_list(
          out, "Array [", value, [&](const auto& item) { append_json_debug_form(out, item); }, "]");
      return;
    case Kind::object:
      append_list(
          out, "Object {", value.items(),
          [&](const auto& member) {
            append_debug_str(out, member.key());
            out += ": ";
            append_json_debug_form(out, member.value());
          },
          "}");
      return;
    default:  // null, and kinds the reader never produces
      out += "Null";
      return;
  }
}

std::string json_debug_form(const nlohmann::json& value) {
  std::string out;
  append_json_debug_form(out, value);
  return out;
}

}  // namespace kel::json
