#include "platform/accounts.h"

#include "core/process/child_process.h"

namespace kel::platform {

namespace {

constexpr std::string_view kListReason =
    "GNOME Online Accounts enumeration is not yet wired to org.gnome.OnlineAccounts. API shape "
    "is stable; downstream apps can code against it now.";

constexpr const char* kSettingsProgram = "gnome-control-center";
constexpr std::string_view kSettingsPanel = "online-accounts";

// The system's description of a failed start, without the spawner's
// "spawn {program}: " in front of it.
std::string start_failure_reason(const std::string& spawn_error) {
  const std::string prefix = std::string("spawn ") + kSettingsProgram + ": ";
  return spawn_error.starts_with(prefix) ? spawn_error.substr(prefix.size()) : spawn_error;
}

class GnomeAccountsBackend final : public AccountsBackend {
 public:
  Result<AccountsEnvelope, AccountsError> list() override {
    return AccountsEnvelope{false, AccountProvider::gnome, {}, std::string(kListReason)};
  }
  // Starts the settings program and returns once it runs: the window may
  // stay open for long, so it is neither waited for nor killed; it is reaped
  // in the background when it exits.
  Result<void, AccountsError> open(const std::optional<std::string>&) override {
    process::SpawnOptions options;
    options.program = kSettingsProgram;
    options.args = {std::string(kSettingsPanel)};
    options.stdin_mode = process::Stdio::inherit;
    options.stdout_mode = process::Stdio::inherit;
    options.stderr_mode = process::Stdio::inherit;
    options.detached = true;
    auto child = process::spawn(options);
    if (!child) return Err(AccountsError{"open: " + start_failure_reason(child.error())});
    return {};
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
