// Permissions: for each of ten capability domains, what state it is in on
// this system, why, and how the user can change it.
//
// The Linux backend decides by fixed rules: the browser is granted when
// find_browser_binary() finds one (looked up afresh on every call) and
// denied otherwise, screen capture is granted, and the other eight domains
// are not applicable. A domain text must be one of the ten names exactly;
// anything else answers with the error object of code "invalid_domain".
// Asking (permission_request) is answered like a status query: no prompt is
// shown and nothing changes. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_envelope.h"

namespace kel::platform {

enum class PermissionDomain {
  browser,
  contacts,
  calendar,
  mail,
  accessibility,
  screen_capture,
  automation,
  camera,
  microphone,
  health_read,
};

enum class PermissionStatus {
  granted,
  denied,
  not_determined,
  restricted,
  not_applicable,
  restart_required,
  signature_changed,
};

std::string_view permission_domain_name(PermissionDomain domain);
std::string_view permission_status_name(PermissionStatus status);
// The domain whose name is exactly `text`.
std::optional<PermissionDomain> parse_permission_domain(std::string_view text);

struct PermissionExplanation {
  std::string reason;
  std::optional<std::string> guidance;
  PermissionStatus status = PermissionStatus::not_determined;
  PermissionDomain domain = PermissionDomain::browser;
};

struct PermissionBackendTexts {
  static constexpr std::array<std::string_view, 3> prefixes = {
      "permission subsystem unavailable: ", "backend error: ", "not yet implemented: "};
};

// The error a permission backend may return (the Linux one never does).
using PermissionBackendError = BackendError<PermissionBackendTexts>;

class PermissionBackend {
 public:
  virtual ~PermissionBackend() = default;
  virtual Result<PermissionStatus, PermissionBackendError> status(
      PermissionDomain domain, const std::optional<std::string>& target) = 0;
  virtual Result<PermissionExplanation, PermissionBackendError> explain(
      PermissionDomain domain, const std::optional<std::string>& target) = 0;
  virtual std::vector<PermissionDomain> domains() = 0;
};

PermissionBackend& platform_permission_backend();

// {"domain", "status", "target_bundle_id"}.
JsonAnswer permission_status_json(PermissionBackend& backend, std::string_view domain,
                                  const std::optional<std::string>& target);
// {"domain", "fix", "message", "status", "target_bundle_id"}.
JsonAnswer permission_explain_json(PermissionBackend& backend, std::string_view domain,
                                   const std::optional<std::string>& target);
// {"domains": [names in declaration order]}; never fails.
json::Value permission_domains_json(PermissionBackend& backend);

}  // namespace kel::platform
