// The record codec of UTC instants: read from an RFC 3339 text (any offset,
// converted to UTC; the lenient forms of core/time.h), written as RFC 3339 in
// UTC with "Z" and 0, 3, 6 or 9 fraction digits as needed.
//
// A value other than a string fails with "invalid type: <found>, expected an
// RFC 3339 formatted date and time string"; a string that does not read fails
// with the date parser's own words, placed (in JSON text) at the closing quote.
#pragma once

#include "core/json/codec.h"
#include "core/time.h"

namespace kel::json {

template <>
struct Codec<core::Timestamp> {
  static ReadStatus read(Deserializer& de, core::Timestamp& out) {
    struct V final : Visitor {
      explicit V(core::Timestamp& out) : out(out) {}
      std::string expecting() const override {
        return "an RFC 3339 formatted date and time string";
      }
      ReadStatus visit_str(std::string_view text) override {
        auto instant = core::parse_rfc3339(text);
        if (!instant) return read_fail(custom_error(std::move(instant).error()));
        out = *instant;
        return read_ok();
      }
      core::Timestamp& out;
    } v(out);
    return de.deserialize_str(v);
  }
  template <class Sink>
  static void write(Sink& w, const core::Timestamp& t) {
    w.string(core::Rfc3339Text(t).view());
  }
};

}  // namespace kel::json
