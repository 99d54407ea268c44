// Table helpers for the agent-side record tests: a read answers as
// json_probe does, "ok " and the record written back compactly, or "error "
// and the exact message (with its position, for JSON text).
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "core/json/reader.h"

namespace kel::formats::testing {

template <class T>
std::string read_text_as(std::string_view text) {
  auto read = json::read_text<T>(text);
  return read ? "ok " + json::write_compact(*read) : "error " + read.error().display();
}

// The same, from the value that the text parses to (no positions).
template <class T>
std::string read_value_as(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return "unreadable test input: " + value.error().display();
  auto read = json::read_value<T>(std::move(*value));
  return read ? "ok " + json::write_compact(*read) : "error " + read.error().display();
}

struct ReadCase {
  std::string (*read)(std::string_view);
  std::string_view input;
  std::string_view expected;
};

inline void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

}  // namespace kel::formats::testing
