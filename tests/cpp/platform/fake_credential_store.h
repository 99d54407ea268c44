// A credential store in memory for the secret store's tests: entries by
// (service, user), and a failure that every entry operation (or opening an
// entry) meets while it is set.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace kel::platform::testing {

// Tests set the public fields directly. Entries already handed out see a change on their next
// call, because they refer back to this store and hold no copy of its data.
class FakeCredentialStore final : public CredentialStore {
 public:
  using Address = std::pair<std::string, std::string>;

  std::map<Address, std::string> entries;
  // Affects open_entry alone; an entry opened earlier goes on working while this is set.
  std::optional<CredentialError> open_failure;
  // Affects reading, writing and deleting, but not opening, so a test can let the open succeed and
  // the step after it fail.
  std::optional<CredentialError> failure;

  // Does not look into the map: opening an address where nothing is stored succeeds, and the
  // absence shows later, on a read or delete.
  Result<std::unique_ptr<CredentialEntry>, CredentialError> open_entry(
      std::string_view service, std::string_view user) override {
    if (open_failure) return Err(*open_failure);
    return std::unique_ptr<CredentialEntry>(
        std::make_unique<Entry>(*this, Address(std::string(service), std::string(user))));
  }

 private:
  class Entry final : public CredentialEntry {
   public:
    Entry(FakeCredentialStore& store, Address address)
        : store_(store), address_(std::move(address)) {}

    Result<std::string, CredentialError> read_password() override {
      if (store_.failure) return Err(*store_.failure);
      auto found = store_.entries.find(address_);
      if (found == store_.entries.end())
        return Err(CredentialError{CredentialError::Kind::no_entry, "nothing stored"});
      return found->second;
    }
    // Creates the entry or replaces its value; writing to a new address is not an error.
    Result<void, CredentialError> write_password(std::string_view value) override {
      if (store_.failure) return Err(*store_.failure);
      store_.entries[address_] = std::string(value);
      return {};
    }
    Result<void, CredentialError> delete_credential() override {
      if (store_.failure) return Err(*store_.failure);
      // erase() returns how many entries it removed, so a second delete of the same address
      // reports no_entry.
      if (store_.entries.erase(address_) == 0)
        return Err(CredentialError{CredentialError::Kind::no_entry, "nothing stored"});
      return {};
    }

   private:
    // Not owned, so the store must outlive each entry it opened.
    FakeCredentialStore& store_;
    Address address_;
  };
};

}  // namespace kel::platform::testing
