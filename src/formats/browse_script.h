// BrowseScript: the JSON script that `browser_run` carries out, an ordered
// list of browser operations optionally preceded by a stored session named
// by a reference into the secret store.
//
// A `BrowseOp` is tagged by its "op" key (anywhere among the keys; or the
// first element of the array form); its other members are read from the
// held rest of the object. "observe" has no members and ignores whatever
// else the object holds; every other operation skips keys it does not know.
// `BrowseScript` refuses unknown keys ("unknown field"); `SessionRef` skips
// them. A script read here has only been checked for form: what an
// operation does, and whether the session entry exists, is the browser's.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "formats/cookie_param.h"
#include "formats/record_io.h"

namespace kel::formats {

struct NavigateOp {
  std::string url;
};
struct ObserveOp {};
struct ClickOp {
  std::string element_id;
};
struct TypeOp {
  std::string element_id;
  std::string text;
};
struct ScrollOp {
  std::int32_t delta_y = 0;
};
struct KeypressOp {
  std::string key;
  std::vector<std::string> modifiers;
};
struct WaitOp {
  std::string condition;
  std::uint64_t timeout_ms = 30000;
};
struct SetCookiesOp {
  std::vector<CookieParam> cookies;
};
struct SetExtraHeadersOp {
  std::map<std::string, std::string> headers;
};
struct SetLocalStorageOp {
  std::string origin;
  std::map<std::string, std::string> items;
};

using BrowseOp = std::variant<NavigateOp, ObserveOp, ClickOp, TypeOp, ScrollOp, KeypressOp, WaitOp,
                              SetCookiesOp, SetExtraHeadersOp, SetLocalStorageOp>;

// The tag text of an operation ("navigate", "observe", ...).
std::string_view browse_op_name(const BrowseOp& op);

struct SessionRef {
  std::optional<std::string> service;  // none: the runtime's own service
  std::string key;
};

struct BrowseScript {
  std::vector<BrowseOp> operations;
  std::optional<SessionRef> session_ref;
};

}  // namespace kel::formats

namespace kel::json {

// The variants of BrowseOp, one record each, named as in messages
// ("struct variant BrowseOp::Navigate with 1 element").
struct BrowseOpVariant {
  static constexpr std::string_view variant_of = "BrowseOp";
};

template <>
struct RecordTraits<formats::NavigateOp> : BrowseOpVariant {
  using R = formats::NavigateOp;
  static constexpr std::string_view name = "Navigate";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::url>("url")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ObserveOp> : BrowseOpVariant {
  using R = formats::ObserveOp;
  static constexpr std::string_view name = "Observe";
  static const FieldList<R>& fields() {
    static const FieldList<R> list;
    return list;
  }
};

template <>
struct RecordTraits<formats::ClickOp> : BrowseOpVariant {
  using R = formats::ClickOp;
  static constexpr std::string_view name = "Click";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::element_id>("element_id")};
    return list;
  }
};

template <>
struct RecordTraits<formats::TypeOp> : BrowseOpVariant {
  using R = formats::TypeOp;
  static constexpr std::string_view name = "Type";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::element_id>("element_id"), field<&R::text>("text")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ScrollOp> : BrowseOpVariant {
  using R = formats::ScrollOp;
  static constexpr std::string_view name = "Scroll";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::delta_y>("delta_y")};
    return list;
  }
};

template <>
struct RecordTraits<formats::KeypressOp> : BrowseOpVariant {
  using R = formats::KeypressOp;
  static constexpr std::string_view name = "Keypress";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::key>("key"),
                                      field<&R::modifiers>("modifiers").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::WaitOp> : BrowseOpVariant {
  using R = formats::WaitOp;
  static constexpr std::string_view name = "Wait";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::condition>("condition"),
                                      field<&R::timeout_ms>("timeout_ms").with_default()};
    return list;
  }
};

template <>
struct RecordTraits<formats::SetCookiesOp> : BrowseOpVariant {
  using R = formats::SetCookiesOp;
  static constexpr std::string_view name = "SetCookies";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::cookies>("cookies")};
    return list;
  }
};

template <>
struct RecordTraits<formats::SetExtraHeadersOp> : BrowseOpVariant {
  using R = formats::SetExtraHeadersOp;
  static constexpr std::string_view name = "SetExtraHeaders";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::headers>("headers")};
    return list;
  }
};

template <>
struct RecordTraits<formats::SetLocalStorageOp> : BrowseOpVariant {
  using R = formats::SetLocalStorageOp;
  static constexpr std::string_view name = "SetLocalStorage";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::origin>("origin"), field<&R::items>("items")};
    return list;
  }
};

template <>
struct TaggedTraits<formats::BrowseOp> {
  static constexpr std::string_view name = "BrowseOp";
  static constexpr std::string_view tag = "op";
  static constexpr auto names = std::to_array<std::string_view>(
      {"navigate", "observe", "click", "type", "scroll", "keypress", "wait", "set_cookies",
       "set_extra_headers", "set_local_storage"});
};

template <>
struct RecordTraits<formats::SessionRef> {
  using R = formats::SessionRef;
  static constexpr std::string_view name = "SessionRef";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::service>("service").with_default(),
                                      field<&R::key>("key")};
    return list;
  }
};

template <>
struct RecordTraits<formats::BrowseScript> {
  using R = formats::BrowseScript;
  static constexpr std::string_view name = "BrowseScript";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::operations>("operations"),
                                      field<&R::session_ref>("session_ref").with_default()};
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

inline constexpr auto parse_browse_script_json = parse_record<BrowseScript>;

inline constexpr auto read_browse_script_json = read_record<BrowseScript>;
inline constexpr auto read_session_ref_json = read_record<SessionRef>;

}  // namespace kel::formats
