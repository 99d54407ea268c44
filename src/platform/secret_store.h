// The secret store: UTF-8 texts (tokens, credentials, browser session
// bundles) kept in the system's credential store, addressed by (service,
// key); the service defaults to "kel-runtime".
//
// Two layers: the secret-store operations (typed results or a SecretError,
// over a CredentialStore) and the JSON functions of the Python methods
// (a JSON value, or the text of an error object that the Python layer
// raises as RuntimeError). Values are stored and returned byte for byte
// unchanged. A value never appears in an error: errors name the operation
// and, for a missing entry, the service and key. There is no fallback store:
// when the credential store cannot be reached, every operation fails with
// the code "unavailable" and nothing is written anywhere else. No state is
// kept; everything is synchronous.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/adapter_envelope.h"
#include "platform/credential_store.h"

namespace kel::platform {

inline constexpr std::string_view kDefaultSecretService = "kel-runtime";

struct SecretError {
  enum class Kind { unavailable, not_found, backend };
  Kind kind = Kind::backend;
  std::string payload;  // unavailable, backend: "{operation}: {cause}"
  std::string service;  // not_found only
  std::string key;      // not_found only

  std::string display() const;
  std::string_view code() const;
};

struct SecretStatus {
  std::string service;
  std::string key;
  bool exists = false;
};

// The SecretError of a credential-store error met during `operation`
// ("entry", "get_password", "set_password", "delete_credential", "status").
SecretError secret_error_from_layer(const CredentialError& error, std::string_view operation);

Result<std::string, SecretError> secret_store_get(CredentialStore& store, std::string_view service,
                                                  std::string_view key);
Result<void, SecretError> secret_store_put(CredentialStore& store, std::string_view service,
                                           std::string_view key, std::string_view value);
// Deleting an absent secret succeeds.
Result<void, SecretError> secret_store_delete(CredentialStore& store, std::string_view service,
                                              std::string_view key);
// Whether a readable value is stored; the value itself is dropped at once.
Result<SecretStatus, SecretError> secret_store_status(CredentialStore& store,
                                                      std::string_view service,
                                                      std::string_view key);
// Whether the store can be reached: reads a probe entry that is never
// written; only a failure to reach the store or to access it gives false.
bool secret_store_probe(CredentialStore& store);

// {"code", "message"} and, for not_found, "context": {"key", "service"}.
std::string secret_error_json(const SecretError& error);

// The JSON functions; `service` none means "kel-runtime".
JsonAnswer secret_put_json(CredentialStore& store, const std::optional<std::string>& service,
                           std::string_view key, std::string_view value);
JsonAnswer secret_get_json(CredentialStore& store, const std::optional<std::string>& service,
                           std::string_view key);
JsonAnswer secret_delete_json(CredentialStore& store, const std::optional<std::string>& service,
                              std::string_view key);
JsonAnswer secret_status_json(CredentialStore& store, const std::optional<std::string>& service,
                              std::string_view key);
json::Value secret_available_json(CredentialStore& store);

// The stored text itself (the read of secret_get_json), for the browser's
// stored sessions; a failure is the error object's text.
Result<std::string, std::string> read_session_ref_secret(CredentialStore& store,
                                                         const std::optional<std::string>& service,
                                                         std::string_view key);

}  // namespace kel::platform
