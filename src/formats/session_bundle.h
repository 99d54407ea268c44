// SessionBundle: the browser state of a signed-in session (cookies, extra
// request headers, local-storage items by origin) as a caller stores it in
// the secret store, for a browse script's `session_ref` to restore.
//
// Reading takes one JSON object (or the array of its three members in
// order); every member may be absent and then defaults to empty, but one
// that is present must have its type (null included is refused). Unknown
// keys are skipped, a repeated member of the record is refused, and inside
// the header and storage objects a repeated name keeps its last value.
// Bundles are only read; the writer exists for diagnostics.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/cookie_param.h"
#include "formats/record_io.h"

namespace kel::formats {

struct SessionBundle {
  std::vector<CookieParam> cookies;
  std::map<std::string, std::string> headers;
  // Origin, then item key, then item value.
  std::map<std::string, std::map<std::string, std::string>> local_storage;
};

}  // namespace kel::formats

template <>
struct kel::json::RecordTraits<kel::formats::SessionBundle> {
  using R = kel::formats::SessionBundle;
  static constexpr std::string_view name = "SessionBundle";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::cookies>("cookies").with_default(),
        field<&R::headers>("headers").with_default(),
        field<&R::local_storage>("local_storage").with_default(),
    };
    return list;
  }
};

namespace kel::formats {

inline constexpr auto parse_session_bundle_json = parse_record<SessionBundle>;
inline constexpr auto read_session_bundle_json = read_record<SessionBundle>;

}  // namespace kel::formats
