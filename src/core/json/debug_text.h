// Debug text of strings and JSON values, as the system's messages quote them.
//
// A debug string is the text between double quotes with a backslash before
// '"' and '\', the escapes \n, \r, \t and \0, and \u{<hex>} (lower-case code
// point, no leading zeros) for every character that is not printable (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the space) or that
// extends a grapheme (combining marks and the like). All other characters are
// copied as they are.
//
// The debug form of a JSON value names its kind: Null, Bool(true),
// Number(1.5), String("a"), Array [a, b], Object {"k": v} (members in
// ascending key order).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace kel::json {

// Appends the debug string of `utf8`. Precondition: `utf8` is valid UTF-8;
// an ill-formed sequence is written as U+FFFD.
void append_debug_str(std::string& out, std::string_view utf8);
std::string debug_str(std::string_view utf8);

// Appends the debug form of a value. A value holds only what the JSON reader
// produces; a non-finite float (never read from text) is written as Number(null)
// and binary content as Null.
void append_json_debug_form(std::string& out, const nlohmann::json& value);
std::string json_debug_form(const nlohmann::json& value);

}  // namespace kel::json
