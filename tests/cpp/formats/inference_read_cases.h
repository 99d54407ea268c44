// Table helpers of the inference record tests: each reads an input and
// answers "ok <record written back compactly>" or "error <message>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/reader.h"

namespace kel::formats::testing {

struct Case {
  std::string input;
  std::string expected;
};

// Read from JSON text, as the system reads stored files and registrations.
template <class T>
std::string from_text(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? "ok " + json::write_compact(*r) : "error " + r.error().display();
}

// Read from a parsed value, as the system reads request parameters.
template <class T>
std::string from_value(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "bad test input: " + v.error().display();
  auto r = json::read_value<T>(std::move(*v));
  return r ? "ok " + json::write_compact(*r) : "error " + r.error().display();
}

template <class Read, std::size_t N>
void expect_cases(Read read, const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

}  // namespace kel::formats::testing
