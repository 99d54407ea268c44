// CredentialStore: the operating system's store of secrets, as the secret
// store uses it.
//
// An entry is addressed by a service name and a user name (the secret's
// key). It is opened afresh for every operation and released at its end; no
// entry outlives a call. Values are bytes that are expected to be UTF-8
// text: a read that finds something else fails with the kind bad_encoding.
// Implementations must tolerate calls from any thread, and never put a
// stored value into an error's description.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kel::platform {

struct CredentialError {
  enum class Kind {
    platform_failure,   // the store cannot be reached
    no_storage_access,  // the store refuses access (locked, prompt dismissed)
    no_entry,           // nothing stored at the address
    bad_encoding,       // the stored bytes are not UTF-8 text
    too_long,           // an attribute exceeds the store's limits
    invalid,            // an attribute is not acceptable to the store
    ambiguous,          // several stored credentials match the address
  };
  Kind kind = Kind::platform_failure;
  std::string description;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual Result<std::string, CredentialError> read_password() = 0;
  // Stores `value`, replacing any earlier value at the address.
  virtual Result<void, CredentialError> write_password(std::string_view value) = 0;
  virtual Result<void, CredentialError> delete_credential() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::unique_ptr<CredentialEntry>, CredentialError> open_entry(
      std::string_view service, std::string_view user) = 0;
};

}  // namespace kel::platform
