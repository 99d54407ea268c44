/*
 * Each operation works in two steps on a CredentialStore: it opens the entry for (service, key),
 * then makes one call on it. A failure of either step becomes a SecretError, whose payload, where
 * it has one, starts with the name of that step. The JSON functions for these operations settle
 * the default service, call the operation and return a JSON value or the text from
 * secret_error_json. A missing entry met by the second step is an error for get, success for
 * delete, exists=false for status and a sign of a reachable store for the probe.
 */
#include "platform/secret_store.h"

#include <array>
#include <cstddef>

#include "core/json/writer.h"

namespace kel::platform {

namespace {

// Differs from kDefaultSecretService, so the probe's address cannot coincide with a secret kept
// under the default service.
constexpr std::string_view kProbeService = "kel-runtime-internal";
constexpr std::string_view kProbeKey = "__availability_probe__";

SecretError unavailable(std::string_view operation, std::string_view cause) {
  return {
      SecretError::Kind::unavailable, std::string(operation) + ": " + std::string(cause), {}, {}};
}

SecretError backend(std::string_view operation, std::string_view cause) {
  return {SecretError::Kind::backend, std::string(operation) + ": " + std::string(cause), {}, {}};
}

// The payload stays empty because display() words this kind from the service and key alone.
SecretError not_found(std::string_view service, std::string_view key) {
  return {SecretError::Kind::not_found, {}, std::string(service), std::string(key)};
}

bool is_no_entry(const CredentialError& error) {
  return error.kind == CredentialError::Kind::no_entry;
}

// Only an absent service selects the default; an empty string that was given is passed on as it
// is.
std::string service_or_default(const std::optional<std::string>& service) {
  return service ? *service : std::string(kDefaultSecretService);
}

json::Value address_value(std::string_view service, std::string_view key) {
  json::Value answer = json::Value::object();
  answer["key"] = std::string(key);
  answer["service"] = std::string(service);
  return answer;
}

}  // namespace

std::string SecretError::display() const {
  switch (kind) {
    case Kind::unavailable:
      return "secret store unavailable: " + payload;
    case Kind::not_found:
      return "no entry for service=" + service + " key=" + key;
    case Kind::backend:
      return "secret store error: " + payload;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return payload;
}

std::string_view SecretError::code() const {
  // Indexed by the enumerator's value, so the order must follow SecretError::Kind: backend is 2
  // and gives "backend". A new kind needs its text at the same position, or the index runs past
  // the array.
  static constexpr std::array<std::string_view, 3> codes = {"unavailable", "not_found", "backend"};
  return codes[static_cast<std::size_t>(kind)];
}

SecretError secret_error_from_layer(const CredentialError& error, std::string_view operation) {
  using K = CredentialError::Kind;
  switch (error.kind) {
    case K::platform_failure:
    case K::no_storage_access:
      return unavailable(operation, error.description);
    // The address is not known here, so the names are empty; secret_store_get handles a missing
    // entry itself before calling this, to report the real service and key.
    case K::no_entry:
      return not_found("", "");
    // A fixed cause replaces the layer's own description for this kind.
    case K::bad_encoding:
      return backend(operation, "value encoding");
    case K::too_long:
    case K::invalid:
    case K::ambiguous:
      break;
  }
  return backend(operation, error.description);
}

Result<std::string, SecretError> secret_store_get(CredentialStore& store, std::string_view service,
                                                  std::string_view key) {
  auto entry = store.open_entry(service, key);
  if (!entry) return Err(secret_error_from_layer(entry.error(), "entry"));
  auto value = (*entry)->read_password();
  if (value) return std::move(value).value();
  // Must come before the general mapping, which would lose the service and key of the missing
  // entry.
  if (is_no_entry(value.error())) return Err(not_found(service, key));
  return Err(secret_error_from_layer(value.error(), "get_password"));
}

Result<void, SecretError> secret_store_put(CredentialStore& store, std::string_view service,
                                           std::string_view key, std::string_view value) {
  auto entry = store.open_entry(service, key);
  if (!entry) return Err(secret_error_from_layer(entry.error(), "entry"));
  auto written = (*entry)->write_password(value);
  if (!written) return Err(secret_error_from_layer(written.error(), "set_password"));
  return {};
}

Result<void, SecretError> secret_store_delete(CredentialStore& store, std::string_view service,
                                              std::string_view key) {
  auto entry = store.open_entry(service, key);
  if (!entry) return Err(secret_error_from_layer(entry.error(), "entry"));
  auto deleted = (*entry)->delete_credential();
  // An absent entry falls through to success, so deleting the same key twice succeeds both times
  // and secret_delete_json answers deleted=true for both.
  if (!deleted && !is_no_entry(deleted.error()))
    return Err(secret_error_from_layer(deleted.error(), "delete_credential"));
  return {};
}

Result<SecretStatus, SecretError> secret_store_status(CredentialStore& store,
                                                      std::string_view service,
                                                      std::string_view key) {
  auto entry = store.open_entry(service, key);
  if (!entry) return Err(secret_error_from_layer(entry.error(), "entry"));
  auto value = (*entry)->read_password();
  // Only a missing entry may pass as a negative answer. A stored value that fails to decode is
  // returned as an error, not as exists=false.
  if (!value && !is_no_entry(value.error()))
    return Err(secret_error_from_layer(value.error(), "status"));
  return SecretStatus{std::string(service), std::string(key), value.ok()};
}

bool secret_store_probe(CredentialStore& store) {
  auto entry = store.open_entry(kProbeService, kProbeKey);
  if (!entry) return false;
  auto value = (*entry)->read_password();
  if (value) return true;
  // The read failed, but kinds such as no_entry or bad_encoding mean that the store did answer, so
  // they count as available.
  const auto kind = value.error().kind;
  return kind != CredentialError::Kind::platform_failure &&
         kind != CredentialError::Kind::no_storage_access;
}

std::string secret_error_json(const SecretError& error) {
  json::Writer writer;
  writer.begin_object().key("code").string(error.code());
  // For service "s" and key "k" the object holds code "not_found", context with key "k" and
  // service "s", and message "no entry for service=s key=k"; other kinds have no context.
  if (error.kind == SecretError::Kind::not_found) {
    writer.key("context").begin_object();
    writer.key("key").string(error.key).key("service").string(error.service);
    writer.end_object();
  }
  writer.key("message").string(error.display()).end_object();
  return writer.take();
}

JsonAnswer secret_put_json(CredentialStore& store, const std::optional<std::string>& service,
                           std::string_view key, std::string_view value) {
  // Settled once, so that the store call and the answer name the same service, the default
  // included.
  const std::string used = service_or_default(service);
  if (auto put = secret_store_put(store, used, key, value); !put)
    return Err(secret_error_json(put.error()));
  json::Value answer = address_value(used, key);
  answer["stored"] = true;
  return answer;
}

JsonAnswer secret_get_json(CredentialStore& store, const std::optional<std::string>& service,
                           std::string_view key) {
  const std::string used = service_or_default(service);
  auto value = secret_store_get(store, used, key);
  if (!value) return Err(secret_error_json(value.error()));
  json::Value answer = address_value(used, key);
  answer["value"] = std::move(value).value();
  return answer;
}

JsonAnswer secret_delete_json(CredentialStore& store, const std::optional<std::string>& service,
                              std::string_view key) {
  const std::string used = service_or_default(service);
  if (auto deleted = secret_store_delete(store, used, key); !deleted)
    return Err(secret_error_json(deleted.error()));
  json::Value answer = address_value(used, key);
  answer["deleted"] = true;
  return answer;
}

JsonAnswer secret_status_json(CredentialStore& store, const std::optional<std::string>& service,
                              std::string_view key) {
  // The temporary service string lives until this call returns; the status holds its own copies,
  // from which the answer is then built.
  auto status = secret_store_status(store, service_or_default(service), key);
  if (!status) return Err(secret_error_json(status.error()));
  json::Value answer = address_value(status->service, status->key);
  answer["exists"] = status->exists;
  return answer;
}

// Has no error result: a store that cannot be reached is reported as available=false.
json::Value secret_available_json(CredentialStore& store) {
  json::Value answer = json::Value::object();
  answer["available"] = secret_store_probe(store);
  return answer;
}

Result<std::string, std::string> read_session_ref_secret(CredentialStore& store,
                                                         const std::optional<std::string>& service,
                                                         std::string_view key) {
  auto value = secret_store_get(store, service_or_default(service), key);
  if (!value) return Err(secret_error_json(value.error()));
  return std::move(value).value();
}

}  // namespace kel::platform
