#include "platform/libsecret_store.h"

// The item-path calls (one D-Bus round trip each) are in libsecret's
// "subject to change" part, stable since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <string>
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

// The process-wide connection to the Secret Service with its session open
// (a new reference; libsecret keeps the one instance).
Result<SecretService*, CredentialError> shared_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) return Err(taken_error(error));
  return service;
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
    const std::string label = user_ + "." + service_;
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
    GError* error = nullptr;
    secret_password_storev_binary_sync(nullptr, attributes_, nullptr, label.c_str(), secret,
                                       nullptr, &error);
    secret_value_unref(secret);
    if (error != nullptr) return Err(taken_error(error));
    return {};
  }

  Result<void, CredentialError> delete_credential() override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(nullptr, attributes_, nullptr, &error);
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
    secret_service_search_for_dbus_paths_sync(*service, nullptr, attributes_, nullptr, &unlocked,
                                              &locked, &error);
    g_object_unref(*service);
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
        secret_service_get_secret_for_dbus_path_sync(*service, path.c_str(), nullptr, &error);
    g_object_unref(*service);
    return taken_value(value, error);
  }

  // The secret of a locked item, through the unlock (and its prompt, if any).
  Result<std::string, CredentialError> unlock_and_read() {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(nullptr, attributes_, nullptr, &error);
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
