#include "platform/system_credential_store.h"

#include "core/per_process.h"
#include "platform/libsecret_store.h"
#include "platform/secret_helper_store.h"

namespace kel::platform {

namespace {

// Picks the store of the process that makes each call, so that a store handed out before a fork
// serves the child the child's way.
class SystemCredentialStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>, CredentialError> open_entry(
      std::string_view service, std::string_view user) override {
    CredentialStore& store =
        core::fork_generation() == 0 ? libsecret_credential_store() : process_secret_helper_store();
    return store.open_entry(service, user);
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  static SystemCredentialStore store;
  return store;
}

}  // namespace kel::platform
