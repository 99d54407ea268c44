#include "platform/accounts.h"

namespace kel::platform {

namespace {

constexpr std::string_view kListReason =
    "GNOME Online Accounts enumeration is not yet wired to org.gnome.OnlineAccounts. API shape "
    "is stable; downstream apps can code against it now.";

class GnomeAccountsBackend final : public AccountsBackend {
 public:
  Result<AccountsEnvelope, AccountsError> list() override {
    return AccountsEnvelope{false, AccountProvider::gnome, {}, std::string(kListReason)};
  }
  Result<void, AccountsError> open(const std::optional<std::string>&) override {
    return Err(AccountsError{"open: not wired yet"});
  }
};

}  // namespace

std::string accounts_error_json(const AccountsError& error) {
  return error_object_json("backend", "accounts backend failed: " + error.text);
}

AccountsBackend& platform_accounts_backend() {
  static GnomeAccountsBackend backend;
  return backend;
}

JsonAnswer accounts_list_json(AccountsBackend& backend) {
  return adapter_answer(backend.list());
}

JsonAnswer accounts_open_json(AccountsBackend& backend) {
  if (auto opened = backend.open(std::nullopt); !opened) return Err(error_json(opened.error()));
  json::Value answer = json::Value::object();
  answer["opened"] = true;
  return answer;
}

}  // namespace kel::platform
