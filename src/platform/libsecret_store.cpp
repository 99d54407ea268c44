#include "platform/libsecret_store.h"

// The item-path calls (one D-Bus round trip each) are in libsecret's
// "subject to change" part, stable since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace kel::platform {

namespace {

constexpr const char* kContentType = "text/plain";

using Kind = CredentialError::Kind;

// Takes over `error` and tells its kind: refusals of access (a locked
// collection, a dismissed prompt) apart from failures to reach the store.
CredentialError taken_error(GError* error) {
  Kind kind = Kind::platform_failure;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    kind = Kind::no_storage_access;
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  CredentialError taken{kind, error->message != nullptr ? error->message : "unknown error"};
  g_error_free(error);
  return taken;
}

// A reference to a Secret Service object, released when it goes.
class ServiceRef {
 public:
  explicit ServiceRef(SecretService* service) : service_(service) {}
  ServiceRef(ServiceRef&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  ServiceRef& operator=(ServiceRef&&) = delete;
  ~ServiceRef() {
    if (service_ != nullptr) g_object_unref(service_);
  }
  SecretService* get() const { return service_; }

 private:
  SecretService* service_;
};

bool is_closed(SecretService* service) {
  return g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
}

Result<ServiceRef, CredentialError> libsecret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) return Err(taken_error(error));
  return ServiceRef(service);
}

// The process-wide connection to the Secret Service with its session open;
// libsecret keeps the one instance, on GLib's shared session-bus connection.
// One whose connection has closed (the bus went away, or dropped a message it
// could not carry) is let go and opened afresh, so that one failure does not
// fail every later call. GLib makes a new shared connection only once the
// last reference to the closed one is gone, and the last ones wait in idle
// callbacks of the default main context, which nothing runs in this process:
// they are run here (a process whose own loop runs that context has run them),
// and among them the connection's "closed" signal, whose handler would end
// the process with SIGTERM unless told not to.
Result<ServiceRef, CredentialError> shared_service() {
  static std::mutex reopening;
  std::lock_guard lock(reopening);
  {
    auto service = libsecret_service();
    if (!service || !is_closed(service->get())) return service;
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service->get())),
                                        FALSE);
  }
  secret_service_disconnect();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return libsecret_service();
}

std::vector<std::string> taken_paths(gchar** paths) {
  std::vector<std::string> taken;
  for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) taken.emplace_back(*path);
  g_strfreev(paths);
  return taken;
}

// Takes over the answer of a secret read; no value and no error means the
// item could not be unlocked.
Result<std::string, CredentialError> taken_value(SecretValue* value, GError* error) {
  if (error != nullptr) return Err(taken_error(error));
  if (value == nullptr)
    return Err(CredentialError{Kind::no_storage_access, "the stored item is locked"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  secret_value_unref(value);
  return text;
}

bool is_attribute_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && core::is_valid_utf8(text);
}

CredentialError too_long(std::string_view what, std::size_t size) {
  return {Kind::too_long, std::string(what) + " is " + std::to_string(size) +
                              " bytes, more than the " + std::to_string(kMaxSecretTextBytes) +
                              " the store can carry"};
}

class LibsecretEntry final : public CredentialEntry {
 public:
  LibsecretEntry(std::string_view service, std::string_view user)
      : service_(service), user_(user), attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(attributes_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(attributes_, const_cast<char*>("username"), user_.data());
  }
  ~LibsecretEntry() override { g_hash_table_unref(attributes_); }
  LibsecretEntry(const LibsecretEntry&) = delete;
  LibsecretEntry& operator=(const LibsecretEntry&) = delete;

  Result<std::string, CredentialError> read_password() override {
    auto matches = find_items();
    if (!matches) return Err(std::move(matches).error());
    const std::size_t count = matches->unlocked.size() + matches->locked.size();
    if (count == 0) return Err(CredentialError{Kind::no_entry, "no matching item"});
    if (count > 1)
      return Err(CredentialError{Kind::ambiguous,
                                 std::to_string(count) + " stored items match the address"});
    auto value = matches->unlocked.empty() ? unlock_and_read() : read_item(matches->unlocked[0]);
    if (!value) return value;
    if (!core::is_valid_utf8(*value))
      return Err(CredentialError{Kind::bad_encoding, "the stored value is not UTF-8 text"});
    return value;
  }

  Result<void, CredentialError> write_password(std::string_view value) override {
    if (value.size() > kMaxSecretTextBytes) return Err(too_long("the value", value.size()));
    auto service = shared_service();
    if (!service) return Err(std::move(service).error());
    const std::string label = user_ + "." + service_;
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
    GError* error = nullptr;
    secret_service_store_sync(service->get(), nullptr, attributes_, nullptr, label.c_str(), secret,
                              nullptr, &error);
    secret_value_unref(secret);
    if (error != nullptr) return Err(taken_error(error));
    return {};
  }

  Result<void, CredentialError> delete_credential() override {
    auto service = shared_service();
    if (!service) return Err(std::move(service).error());
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(service->get(), nullptr, attributes_, nullptr, &error);
    if (error != nullptr) return Err(taken_error(error));
    if (removed) return {};
    // Nothing removed: nothing stored, or only items that stayed locked.
    auto matches = find_items();
    if (!matches) return Err(std::move(matches).error());
    if (!matches->unlocked.empty() || !matches->locked.empty())
      return Err(CredentialError{Kind::no_storage_access, "the stored item is locked"});
    return Err(CredentialError{Kind::no_entry, "no matching item"});
  }

 private:
  struct Matches {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };

  // The items, locked or not, that carry these attributes: one search.
  Result<Matches, CredentialError> find_items() {
    auto service = shared_service();
    if (!service) return Err(std::move(service).error());
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    secret_service_search_for_dbus_paths_sync(service->get(), nullptr, attributes_, nullptr,
                                              &unlocked, &locked, &error);
    if (error != nullptr) return Err(taken_error(error));
    Matches matches{taken_paths(unlocked), taken_paths(locked)};
    return matches;
  }

  // The secret of an unlocked item: one call.
  Result<std::string, CredentialError> read_item(const std::string& path) {
    auto service = shared_service();
    if (!service) return Err(std::move(service).error());
    GError* error = nullptr;
    SecretValue* value =
        secret_service_get_secret_for_dbus_path_sync(service->get(), path.c_str(), nullptr, &error);
    return taken_value(value, error);
  }

  // The secret of a locked item, through the unlock (and its prompt, if any).
  Result<std::string, CredentialError> unlock_and_read() {
    auto service = shared_service();
    if (!service) return Err(std::move(service).error());
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(service->get(), nullptr, attributes_, nullptr, &error);
    return taken_value(value, error);
  }

  std::string service_;
  std::string user_;
  GHashTable* attributes_;  // points into service_ and user_
};

class LibsecretStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>, CredentialError> open_entry(
      std::string_view service, std::string_view user) override {
    if (user.size() > kMaxSecretTextBytes) return Err(too_long("the key", user.size()));
    if (service.size() > kMaxSecretTextBytes) return Err(too_long("the service", service.size()));
    if (!is_attribute_text(service) || !is_attribute_text(user))
      return Err(CredentialError{Kind::invalid,
                                 "service and key must be UTF-8 text without NUL characters"});
    return std::unique_ptr<CredentialEntry>(std::make_unique<LibsecretEntry>(service, user));
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace kel::platform
