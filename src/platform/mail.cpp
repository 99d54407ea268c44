/*
 * Lists mail accounts, summarises inboxes and sends mail by handing each request to a MailBackend
 * and its Result to adapter_answer. Sending takes JSON text, so it can also fail before the
 * backend is reached.
 */
#include "platform/mail.h"

namespace kel::platform {

namespace {

constexpr std::string_view kBackend = "imap_smtp";
constexpr std::string_view kReason =
    "Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on "
    "kel-accounts (which accounts to use) and kel-secrets (credentials). API shape is stable.";

class UnwiredMailBackend final : public MailBackend {
 public:
  Result<AdapterEnvelope<MailAccount>, IntegrationError> accounts() override {
    return unavailable_envelope<MailAccount>(kBackend, kReason);
  }
  Result<AdapterEnvelope<InboxSummary>, IntegrationError> inbox(
      const std::vector<std::string>&) override {
    return unavailable_envelope<InboxSummary>(kBackend, kReason);
  }
  Result<SendResult, IntegrationError> send(SendRequest) override {
    // The request is dropped, yet the Result is a success, so the lack of an error does not prove
    // that mail was sent.
    return SendResult{false, std::string(kBackend), std::string(kReason), false, std::nullopt};
  }
};

}  // namespace

MailBackend& platform_mail_backend() {
  static UnwiredMailBackend backend;
  return backend;
}

json::ReadResult<SendRequest> read_send_request_json(std::string_view text) {
  return json::read_text<SendRequest>(text);
}

JsonAnswer mail_accounts_json(MailBackend& backend) {
  return adapter_answer(backend.accounts());
}

JsonAnswer mail_inbox_json(MailBackend& backend, const std::vector<std::string>& account_ids) {
  return adapter_answer(backend.inbox(account_ids));
}

// Parses first: malformed text gives a "parse" error object even while the backend is unavailable.
// The parsed request is moved on because send takes it by value.
JsonAnswer mail_send_json(MailBackend& backend, std::string_view request_json) {
  auto request = read_send_request_json(request_json);
  if (!request)
    return Err(error_object_json("parse", "parse SendRequest: " + request.error().display()));
  return adapter_answer(backend.send(std::move(request).value()));
}

}  // namespace kel::platform
