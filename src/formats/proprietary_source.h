// The authentication and request-shaping records of a model reached through a
// vendor's own web API (the "proprietary" model source).
//
// `ProprietaryAuth` is tagged by "type" and is only ever read from the held
// content of its source, so its tag may also be a variant index (0, 1, 2).
// It never holds a secret, only the name of the environment variable that
// does. Every member of `ProprietaryProtocol` has a default, so a short array
// or an empty object reads; `extra_headers` keeps the last of repeated names
// and is written in an order no reader depends on.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"

namespace kel::formats {

struct OAuth2Pkce {
  std::string authority;
  std::string client_id;
  std::vector<std::string> scopes;
};

struct ApiKeyEnv {
  std::string env_var;
};

struct BearerTokenEnv {
  std::string env_var;
};

using ProprietaryAuth = std::variant<OAuth2Pkce, ApiKeyEnv, BearerTokenEnv>;

struct ProprietaryProtocol {
  std::string chat_path = "/chat";
  std::string content_type = "application/json";
  bool streaming = false;
  std::map<std::string, std::string> extra_headers;
};

// A fresh record with every member at its default.
inline ProprietaryProtocol default_proprietary_protocol() {
  return {};
}

}  // namespace kel::formats

namespace kel::json {

template <>
struct RecordTraits<formats::OAuth2Pkce> {
  using R = formats::OAuth2Pkce;
  static constexpr std::string_view name = "OAuth2Pkce";
  static constexpr std::string_view variant_of = "ProprietaryAuth";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::authority>("authority"),
                                      field<&R::client_id>("client_id"),
                                      field<&R::scopes>("scopes")};
    return list;
  }
};

template <>
struct RecordTraits<formats::ApiKeyEnv> {
  using R = formats::ApiKeyEnv;
  static constexpr std::string_view name = "ApiKeyEnv";
  static constexpr std::string_view variant_of = "ProprietaryAuth";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::env_var>("env_var")};
    return list;
  }
};

template <>
struct RecordTraits<formats::BearerTokenEnv> {
  using R = formats::BearerTokenEnv;
  static constexpr std::string_view name = "BearerTokenEnv";
  static constexpr std::string_view variant_of = "ProprietaryAuth";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::env_var>("env_var")};
    return list;
  }
};

template <>
struct TaggedTraits<formats::ProprietaryAuth> {
  static constexpr std::string_view name = "ProprietaryAuth";
  static constexpr std::string_view tag = "type";
  static constexpr auto names =
      std::to_array<std::string_view>({"o_auth2_pkce", "api_key_env", "bearer_token_env"});
};

template <>
struct RecordTraits<formats::ProprietaryProtocol> {
  using R = formats::ProprietaryProtocol;
  static constexpr std::string_view name = "ProprietaryProtocol";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::chat_path>("chat_path").with_default(),
        field<&R::content_type>("content_type").with_default(),
        field<&R::streaming>("streaming").with_default(),
        field<&R::extra_headers>("extra_headers").with_default(),
    };
    return list;
  }
};

}  // namespace kel::json
