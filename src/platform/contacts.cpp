/*
 * Turns a contacts backend's Result into a JSON answer through adapter_answer. The JSON functions
 * take the backend by reference, so another ContactsBackend can stand in for the one
 * platform_contacts_backend() returns.
 */
#include "platform/contacts.h"

namespace kel::platform {

namespace {

constexpr std::string_view kBackend = "windows_contacts";
constexpr std::string_view kReason =
    "Windows Contacts API + MS Graph backends not yet wired. API shape is stable; downstream "
    "apps can code against it now.";

class UnwiredContactsBackend final : public ContactsBackend {
 public:
  Result<AdapterEnvelope<ContactContainer>, IntegrationError> containers() override {
    return unavailable_envelope<ContactContainer>(kBackend, kReason);
  }
  Result<ContactsResult, IntegrationError> find(const std::string&, std::uint64_t,
                                                const std::vector<std::string>&) override {
    // A success, not an IntegrationError: callers must check available before they read the empty
    // list as "no match". The values follow the member order of ContactsResult.
    return ContactsResult{false, std::string(kBackend), std::string(kReason), {}, 0};
  }
};

}  // namespace

ContactsBackend& platform_contacts_backend() {
  static UnwiredContactsBackend backend;
  return backend;
}

JsonAnswer contacts_containers_json(ContactsBackend& backend) {
  return adapter_answer(backend.containers());
}

JsonAnswer contacts_find_json(ContactsBackend& backend, const std::string& query,
                              std::uint64_t limit, const std::vector<std::string>& container_ids) {
  return adapter_answer(backend.find(query, limit, container_ids));
}

}  // namespace kel::platform
