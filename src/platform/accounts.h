// Accounts: the online accounts the desktop knows, and opening the desktop's
// account settings so that the user can add or repair one.
//
// On Linux listing is not wired to GNOME Online Accounts: it answers with
// provider "gnome", not available, a fixed reason and no accounts. Opening
// starts `gnome-control-center online-accounts` (looked up on PATH, with this
// process's environment, directory and standard streams), detached: the call
// returns as soon as the program has started, whatever account id is given,
// and a program that cannot be started is the error "open: {the reason}".
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_envelope.h"

namespace kel::platform {

#define KEL_ACCOUNT_PROVIDERS(ROW)                        \
  ROW(apple_internet_accounts, "apple_internet_accounts") \
  ROW(wam, "wam")                                         \
  ROW(gnome, "gnome")                                     \
  ROW(kde, "kde")                                         \
  ROW(none, "none")
enum class AccountProvider { KEL_ACCOUNT_PROVIDERS(KEL_ENUMERATOR) };

struct AccountInfo {
  std::string id;
  std::string provider;
  std::string label;
  std::optional<std::string> identifier;
  std::vector<std::string> capabilities;
  bool authenticated = false;
};

struct AccountsEnvelope {
  bool available = false;
  AccountProvider provider = AccountProvider::none;
  std::vector<AccountInfo> accounts;
  std::optional<std::string> reason;
};

// The error of an accounts backend: "accounts backend failed: {}", code
// "backend".
struct AccountsError {
  std::string text;
};

std::string accounts_error_json(const AccountsError& error);
inline std::string error_json(const AccountsError& error) {
  return accounts_error_json(error);
}

class AccountsBackend {
 public:
  virtual ~AccountsBackend() = default;
  virtual Result<AccountsEnvelope, AccountsError> list() = 0;
  virtual Result<void, AccountsError> open(const std::optional<std::string>& account_id) = 0;
};

AccountsBackend& platform_accounts_backend();

// {"accounts", "available", "provider", "reason"}.
JsonAnswer accounts_list_json(AccountsBackend& backend);
// {"opened": true} once the settings have been started.
JsonAnswer accounts_open_json(AccountsBackend& backend);

}  // namespace kel::platform

template <>
struct kel::json::EnumTraits<kel::platform::AccountProvider> {
  static constexpr std::string_view name = "AccountProvider";
  static constexpr std::size_t enumerators = 0 KEL_ACCOUNT_PROVIDERS(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_ACCOUNT_PROVIDERS(KEL_ENUM_NAME)});
};

template <>
struct kel::json::RecordTraits<kel::platform::AccountInfo> {
  using R = kel::platform::AccountInfo;
  static constexpr std::string_view name = "AccountInfo";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::provider>("provider"),
        field<&R::label>("label"),
        field<&R::identifier>("identifier"),
        field<&R::capabilities>("capabilities"),
        field<&R::authenticated>("authenticated"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::AccountsEnvelope> {
  using R = kel::platform::AccountsEnvelope;
  static constexpr std::string_view name = "AccountsEnvelope";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::available>("available"),
        field<&R::provider>("provider"),
        field<&R::accounts>("accounts"),
        field<&R::reason>("reason"),
    };
    return list;
  }
};
