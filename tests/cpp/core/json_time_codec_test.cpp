/*
 * Reads a record of timestamps from JSON and writes it back, comparing the result with exact text.
 * One trip covers both directions of the codec, and a refused input yields the error message with
 * its position.
 */
#include "core/json/time_codec.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"

namespace kel::json {
namespace {

struct Stamped {
  core::Timestamp at;
  std::optional<core::Timestamp> until;
};

}  // namespace

// A specialization must be declared in a namespace that encloses its template, so the unnamed
// namespace is closed around it. It also has to precede round_trip, which instantiates the codec
// for Stamped.
template <>
struct RecordTraits<Stamped> {
  static constexpr std::string_view name = "Stamped";
  static const FieldList<Stamped>& fields() {
    static const FieldList<Stamped> list = {field<&Stamped::at>("at"),
                                            field<&Stamped::until>("until").omitted_when_none()};
    return list;
  }
};

namespace {

std::string round_trip(std::string_view text) {
  auto r = read_text<Stamped>(text);
  return r ? "ok " + write_compact(*r) : "error " + r.error().display();
}

TEST(TimeCodec, ReadsOffsetsAndWritesUtc) {
  // An offset is applied and dropped: 14:30 at +02:00 is written as 12:30Z. Fractions come out as
  // three or six digits here, so .25 becomes .250, and a second of 60 survives even in
  // mid-morning. A null until is read as empty and then left out. Errors in the date text are
  // placed at the closing quote, as in column 28 for month 13.
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {R"({"at":"2024-05-01T12:30:00Z"})", R"(ok {"at":"2024-05-01T12:30:00Z"})"},
      {R"({"at":"2024-05-01t14:30:00.25+02:00"})", R"(ok {"at":"2024-05-01T12:30:00.250Z"})"},
      {R"({"at":"2024-05-01 12:30:00.000001 UTC","until":null})",
       R"(ok {"at":"2024-05-01T12:30:00.000001Z"})"},
      {R"({"at":"2016-12-31T23:59:60Z"})", R"(ok {"at":"2016-12-31T23:59:60Z"})"},
      {R"({"at":"2024-01-02T10:00:60Z"})", R"(ok {"at":"2024-01-02T10:00:60Z"})"},
      {R"({"at":"2024-13-01T00:00:00Z"})", "error input is out of range at line 1 column 28"},
      {R"({"at":"2024-05-01"})", "error premature end of input at line 1 column 18"},
      {R"({"at":"2024-05-01T12:30:00Zx"})", "error trailing input at line 1 column 29"},
      {R"({"at":1714566600})",
       "error invalid type: integer `1714566600`, expected an RFC 3339 formatted date and time "
       "string at "
       "line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kel::json
