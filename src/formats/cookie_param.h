// CookieParam: one cookie that browser automation sets, as it arrives in a
// browse script's "set_cookies" operation or in a stored session bundle.
//
// Reading accepts the object form (unknown keys skipped, repeated keys
// refused) and the array form of the seven members in declaration order.
// `name`, `value` and `domain` are required; the rest default to the path
// "/", two false flags and no same-site text. `same_site` is kept as given,
// unchecked. Cookies are only read; the writer exists for diagnostics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"

namespace kel::formats {

struct CookieParam {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
};

}  // namespace kel::formats

template <>
struct kel::json::RecordTraits<kel::formats::CookieParam> {
  using R = kel::formats::CookieParam;
  static constexpr std::string_view name = "CookieParam";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::name>("name"),
        field<&R::value>("value"),
        field<&R::domain>("domain"),
        field<&R::path>("path").with_default(),
        field<&R::secure>("secure").with_default(),
        field<&R::http_only>("http_only").with_default(),
        field<&R::same_site>("same_site").with_default(),
    };
    return list;
  }
};

namespace kel::formats {

// One cookie, or a JSON array of cookies, at the reader's current position.
inline constexpr auto read_cookie_param_json = read_record<CookieParam>;
inline constexpr auto read_cookie_param_list_json = read_record<std::vector<CookieParam>>;

}  // namespace kel::formats
