// A credential store whose calls the secret helper serves: a small program
// of the runtime's own (kSecretHelperProgram), installed beside the extension
// module, that this process starts with posix_spawn (so GLib starts afresh in
// it, whatever this process inherited) and asks over two pipes
// (secret_helper_protocol.h). The helper serves each request with the
// libsecret store of its own process, so every answer, an error's kind and
// description included, is the one that store gives in a process that was
// started.
//
// Guarantees:
// - A secret travels only over the helper's standard input and output, pipes
//   between this process and the helper: never on its command line, in its
//   environment or in a file; its standard error goes to /dev/null.
// - The first call starts the helper, which then serves every call of this
//   store, one at a time. It ends when its standard input closes, that is
//   when this process ends, however it ends: processes forked from this one
//   never hold that pipe (core/per_process.h). A helper found gone before a
//   call is replaced before the request is sent.
// - An address or a value that the libsecret store refuses before sending
//   anything (libsecret_store.h) is refused here the same way, before
//   anything is sent.
// - A helper that cannot be found or started, that ends or answers out of
//   form, or that gives no answer within the answer limit fails the call at
//   once as a platform failure that says so; that helper is let go (its
//   process group killed) and the next call starts another.
// Thread safety: any thread; calls take turns.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/secret_helper_protocol.h"

namespace kel::platform {

inline constexpr std::string_view kSecretHelperProgram = "kel-secret-helper";
// Longer than any helper call takes on a live bus: each of its D-Bus round trips gives up
// after 25 s.
inline constexpr std::chrono::milliseconds kSecretHelperAnswerLimit{120'000};

class SecretHelperStore final : public CredentialStore {
 public:
  // `program` is the helper by absolute path, or the reason it cannot be found.
  SecretHelperStore(Result<std::filesystem::path, std::string> program,
                    std::chrono::milliseconds answer_limit);
  ~SecretHelperStore() override;
  SecretHelperStore(const SecretHelperStore&) = delete;
  SecretHelperStore& operator=(const SecretHelperStore&) = delete;

  Result<std::unique_ptr<CredentialEntry>, CredentialError> open_entry(
      std::string_view service, std::string_view user) override;

  // The helper's answer to one request frame (secret_helper_protocol.h).
  HelperAnswer ask(std::string_view request);

 private:
  struct Helper;
  Result<std::unique_ptr<Helper>, CredentialError> started_helper();

  Result<std::filesystem::path, std::string> program_;
  std::chrono::milliseconds answer_limit_;
  std::mutex mutex_;
  std::unique_ptr<Helper> helper_;
};

// This process's store, one per process (a child made by fork() starts a helper of its own),
// whose helper is the kSecretHelperProgram in the folder of the extension module.
CredentialStore& process_secret_helper_store();

}  // namespace kel::platform
