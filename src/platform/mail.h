// The mail adapter: mail accounts, inbox summaries and sending, over the
// mail backend of this system.
//
// On Linux the backend ("imap_smtp") is not wired: every call answers with
// its not-available envelope and a fixed reason; `send` sends and stores
// nothing, whatever the request asks. The records and the request format are
// the stable interface callers program against, whatever backend answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_envelope.h"

namespace kel::platform {

struct MailAccount {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> provider_hint;
};

struct InboxSummary {
  std::string account_id;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> most_recent_subject;
};

// The argument of mail_send, read from JSON text: an object (unknown keys
// skipped, repeated keys refused, null never accepted for a value) or an
// array of the seven members in this order; cc, bcc and draft_only may be
// left out.
struct SendRequest {
  std::string account_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool draft_only = false;
};

struct SendResult {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  bool sent = false;
  std::optional<std::string> message_id;
};

template <>
struct ListKey<MailAccount> {
  static constexpr std::string_view key = "accounts";
};
template <>
struct ListKey<InboxSummary> {
  static constexpr std::string_view key = "summaries";
};

class MailBackend {
 public:
  virtual ~MailBackend() = default;
  virtual Result<AdapterEnvelope<MailAccount>, IntegrationError> accounts() = 0;
  virtual Result<AdapterEnvelope<InboxSummary>, IntegrationError> inbox(
      const std::vector<std::string>& account_ids) = 0;
  virtual Result<SendResult, IntegrationError> send(SendRequest request) = 0;
};

// This system's backend (process-wide, stateless).
MailBackend& platform_mail_backend();

// The request at the start of `text`; only whitespace may follow it.
json::ReadResult<SendRequest> read_send_request_json(std::string_view text);

JsonAnswer mail_accounts_json(MailBackend& backend);
JsonAnswer mail_inbox_json(MailBackend& backend, const std::vector<std::string>& account_ids);
// A request that does not read answers with the error object of code
// "parse", message "parse SendRequest: {the reader's message}"; the backend
// is not called.
JsonAnswer mail_send_json(MailBackend& backend, std::string_view request_json);

}  // namespace kel::platform

template <>
struct kel::json::RecordTraits<kel::platform::MailAccount> {
  using R = kel::platform::MailAccount;
  static constexpr std::string_view name = "MailAccount";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::address>("address"),
        field<&R::display_name>("display_name"),
        field<&R::provider_hint>("provider_hint"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::InboxSummary> {
  using R = kel::platform::InboxSummary;
  static constexpr std::string_view name = "InboxSummary";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::account_id>("account_id"),
        field<&R::unread>("unread"),
        field<&R::total>("total"),
        field<&R::most_recent_subject>("most_recent_subject"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::SendRequest> {
  using R = kel::platform::SendRequest;
  static constexpr std::string_view name = "SendRequest";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::account_id>("account_id"),
        field<&R::to>("to"),
        field<&R::cc>("cc").with_default(),
        field<&R::bcc>("bcc").with_default(),
        field<&R::subject>("subject"),
        field<&R::body>("body"),
        field<&R::draft_only>("draft_only").with_default(),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::SendResult> {
  using R = kel::platform::SendResult;
  static constexpr std::string_view name = "SendResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::available>("available"),   field<&R::backend>("backend"),
        field<&R::reason>("reason"),         field<&R::sent>("sent"),
        field<&R::message_id>("message_id"),
    };
    return list;
  }
};
