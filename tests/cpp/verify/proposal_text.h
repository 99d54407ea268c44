// Proposal texts for the verification tests, built from action texts.
#pragma once

#include <initializer_list>
#include <string>

namespace kel::verify::testing {

// {"actions":[...]} around the given action objects.
inline std::string proposal(std::initializer_list<std::string> actions) {
  // Joins the texts with commas and parses nothing, so a test can pass malformed actions too; an
  // empty list gives "actions":[].
  std::string out = R"({"id":"p","actions":[)";
  bool first = true;
  for (const std::string& a : actions) {
    if (!first) out += ",";
    out += a;
    first = false;
  }
  return out + "]}";
}

inline std::string write(const std::string& id, const std::string& key, const std::string& value,
                         const std::string& deps = "[]") {
  // value and deps go in as raw JSON, so a string value must bring its own quotes. id and key are
  // quoted here but not escaped.
  return R"({"id":")" + id + R"(","type":"state_write","parameters":{"key":")" + key +
         R"(","value":)" + value + R"(},"state_dependencies":)" + deps + "}";
}

inline std::string call(const std::string& id, const std::string& tool,
                        const std::string& params = "{}") {
  // params must be the text of a JSON object, since it is inserted unquoted.
  return R"({"id":")" + id + R"(","type":"tool_call","tool":")" + tool + R"(","parameters":)" +
         params + "}";
}

}  // namespace kel::verify::testing
