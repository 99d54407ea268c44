// The contacts adapter: the contact containers and a contact search, over
// the contacts backend of this system.
//
// On Linux the backend ("windows_contacts") is not wired: both calls answer
// with its not-available envelope and a fixed reason (a search with no
// contacts and a total of 0), whatever the query, limit or containers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_envelope.h"

namespace kel::platform {

struct ContactContainer {
  std::string id;
  std::string name;
  std::optional<std::string> source;
};

struct Contact {
  std::string id;
  std::optional<std::string> container_id;
  std::string display_name;
  std::vector<std::string> emails;
  std::vector<std::string> phone_numbers;
  std::optional<std::string> organization;
};

// The answer of a search: the envelope head, the contacts and the count the
// backend reports for the query.
struct ContactsResult {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  std::vector<Contact> contacts;
  std::uint64_t total = 0;
};

template <>
struct ListKey<ContactContainer> {
  static constexpr std::string_view key = "containers";
};

class ContactsBackend {
 public:
  virtual ~ContactsBackend() = default;
  virtual Result<AdapterEnvelope<ContactContainer>, IntegrationError> containers() = 0;
  virtual Result<ContactsResult, IntegrationError> find(
      const std::string& query, std::uint64_t limit,
      const std::vector<std::string>& container_ids) = 0;
};

ContactsBackend& platform_contacts_backend();

JsonAnswer contacts_containers_json(ContactsBackend& backend);
JsonAnswer contacts_find_json(ContactsBackend& backend, const std::string& query,
                              std::uint64_t limit, const std::vector<std::string>& container_ids);

}  // namespace kel::platform

template <>
struct kel::json::RecordTraits<kel::platform::ContactContainer> {
  using R = kel::platform::ContactContainer;
  static constexpr std::string_view name = "ContactContainer";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::source>("source"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::Contact> {
  using R = kel::platform::Contact;
  static constexpr std::string_view name = "Contact";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::container_id>("container_id"),
        field<&R::display_name>("display_name"),
        field<&R::emails>("emails"),
        field<&R::phone_numbers>("phone_numbers"),
        field<&R::organization>("organization"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::ContactsResult> {
  using R = kel::platform::ContactsResult;
  static constexpr std::string_view name = "ContactsResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::available>("available"), field<&R::backend>("backend"),
        field<&R::reason>("reason"),       field<&R::contacts>("contacts"),
        field<&R::total>("total"),
    };
    return list;
  }
};
