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

// The store's own GLib main context, the calling thread's default for the length of each call.
// What GLib and libsecret schedule for later during a call (the session-bus connection made
// then, its "closed" signal, the proxies' signals, the idle callbacks that hold the last
// references to a closed connection) goes to this context and runs only here, at the end of a
// call: never a source of the application's default context, which the store leaves alone. A
// context is the default of one thread at a time, so calls take turns on the store's lock (they
// run with the interpreter lock held anyway).
class StoreCall {
 public:
  StoreCall() : lock_(mutex()) { g_main_context_push_thread_default(context()); }
  ~StoreCall() {
    run_pending();
    g_main_context_pop_thread_default(context());
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  // Runs what waits in the store's context, at most kMaxDispatches sources.
  void run_pending() {
    for (int i = 0; i < kMaxDispatches && g_main_context_iteration(context(), FALSE); ++i) {
    }
  }

 private:
  static constexpr int kMaxDispatches = 1024;
  static std::mutex& mutex() {
    static std::mutex store_lock;
    return store_lock;
  }
  static GMainContext* context() {
    static GMainContext* const own = g_main_context_new();  // lives as long as the process
    return own;
  }
  std::lock_guard<std::mutex> lock_;
};

GDBusConnection* connection_of(SecretService* service) {
  return g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
}

// The process-wide connection to the Secret Service with its session open; libsecret keeps the
// one instance, on GLib's shared session-bus connection, which a closed bus must never turn
// into the end of the process (the connection's default answer to "closed" is SIGTERM).
Result<ServiceRef, CredentialError> libsecret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) return Err(taken_error(error));
  g_dbus_connection_set_exit_on_close(connection_of(service), FALSE);
  return ServiceRef(service);
}

// The Secret Service for a call in progress (`call`). One whose connection has closed (the bus
// went away, or dropped a message it could not carry) is let go and opened afresh, so that one
// failure does not fail every later call. GLib makes a new shared connection only once the last
// reference to the closed one is gone, and the last ones wait in idle callbacks of the store's
// context: they are run first.
Result<ServiceRef, CredentialError> shared_service(StoreCall& call) {
  {
    auto service = libsecret_service();
    if (!service || !g_dbus_connection_is_closed(connection_of(service->get()))) return service;
  }
  secret_service_disconnect();
  call.run_pending();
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
    StoreCall call;
    auto service = shared_service(call);
    if (!service) return Err(std::move(service).error());
    auto matches = find_items(service->get());
    if (!matches) return Err(std::move(matches).error());
    const std::size_t count = matches->unlocked.size() + matches->locked.size();
    if (count == 0) return Err(CredentialError{Kind::no_entry, "no matching item"});
    if (count > 1)
      return Err(CredentialError{Kind::ambiguous,
                                 std::to_string(count) + " stored items match the address"});
    auto value = matches->unlocked.empty() ? unlock_and_read(service->get())
                                           : read_item(service->get(), matches->unlocked[0]);
    if (!value) return value;
    if (!core::is_valid_utf8(*value))
      return Err(CredentialError{Kind::bad_encoding, "the stored value is not UTF-8 text"});
    return value;
  }

  Result<void, CredentialError> write_password(std::string_view value) override {
    if (auto refused = value_refusal(value)) return Err(std::move(*refused));
    StoreCall call;
    auto service = shared_service(call);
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
    StoreCall call;
    auto service = shared_service(call);
    if (!service) return Err(std::move(service).error());
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(service->get(), nullptr, attributes_, nullptr, &error);
    if (error != nullptr) return Err(taken_error(error));
    if (removed) return {};
    // Nothing removed: nothing stored, or only items that stayed locked.
    auto matches = find_items(service->get());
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
  Result<Matches, CredentialError> find_items(SecretService* service) {
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    secret_service_search_for_dbus_paths_sync(service, nullptr, attributes_, nullptr, &unlocked,
                                              &locked, &error);
    if (error != nullptr) return Err(taken_error(error));
    Matches matches{taken_paths(unlocked), taken_paths(locked)};
    return matches;
  }

  // The secret of an unlocked item: one call.
  Result<std::string, CredentialError> read_item(SecretService* service, const std::string& path) {
    GError* error = nullptr;
    SecretValue* value =
        secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), nullptr, &error);
    return taken_value(value, error);
  }

  // The secret of a locked item, through the unlock (and its prompt, if any).
  Result<std::string, CredentialError> unlock_and_read(SecretService* service) {
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service, nullptr, attributes_, nullptr, &error);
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
    if (auto refused = address_refusal(service, user)) return Err(std::move(*refused));
    return std::unique_ptr<CredentialEntry>(std::make_unique<LibsecretEntry>(service, user));
  }
};

}  // namespace

std::optional<CredentialError> address_refusal(std::string_view service, std::string_view user) {
  if (user.size() > kMaxSecretTextBytes) return too_long("the key", user.size());
  if (service.size() > kMaxSecretTextBytes) return too_long("the service", service.size());
  if (!is_attribute_text(service) || !is_attribute_text(user))
    return CredentialError{Kind::invalid,
                           "service and key must be UTF-8 text without NUL characters"};
  return std::nullopt;
}

std::optional<CredentialError> value_refusal(std::string_view value) {
  if (value.size() > kMaxSecretTextBytes) return too_long("the value", value.size());
  return std::nullopt;
}

CredentialStore& libsecret_credential_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace kel::platform
