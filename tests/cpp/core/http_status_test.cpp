/*
 * Compares status_line_text with exact lines: registered codes get their phrase, while 306, 425,
 * 599 and the two-digit 99 keep their number and get a fixed placeholder.
 */
#include "core/http_status.h"

#include <gtest/gtest.h>

namespace kel::core {
namespace {

TEST(HttpStatus, NamesRegisteredCodesAndMarksTheRest) {
  // The spelling is pinned too: 203 has no hyphen in its phrase, whereas 207 has one.
  const struct {
    std::uint16_t code;
    const char* line;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {207, "207 Multi-Status"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {425, "425 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {99, "99 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_text(c.code), c.line);
}

}  // namespace
}  // namespace kel::core
