/*
 * Answers, in JSON, what state a capability domain is in on Linux and why. A query's domain text
 * is first turned into an enumerator, then the backend passed by the caller is asked, and its
 * reply fills an object that already holds the domain and the target. The Linux backend takes both
 * status and explanation from one decision function, so they follow the same rules. Text and
 * enumerator convert through tables indexed by the enumerator's value, which ties the order of
 * those tables to the enums.
 */
#include "platform/permissions.h"

#include <array>
#include <cstddef>

#include "platform/browser_binary.h"

namespace kel::platform {

namespace {

// The order must match PermissionDomain, because names are looked up by casting between enumerator
// and index: screen_capture has value 5 and finds the sixth name. An enumerator added without its
// name at the same position would shift or lose names.
constexpr std::array<std::string_view, 10> kDomainNames = {
    "browser",        "contacts",   "calendar", "mail",       "accessibility",
    "screen_capture", "automation", "camera",   "microphone", "health_read",
};

// Same order as PermissionStatus, for the same kind of lookup: not_applicable has value 4 and
// finds the fifth name.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "granted",        "denied",           "not_determined",    "restricted",
    "not_applicable", "restart_required", "signature_changed",
};

constexpr std::string_view kGranted = "Granted.";
constexpr std::string_view kNotApplicable = "Not applicable on Linux for this domain.";
constexpr std::string_view kNoBrowser =
    "No Chrome/Chromium/Edge binary found in standard locations.";
constexpr std::string_view kInstallBrowser =
    "Install Chromium (Debian package chromium) or Google Chrome, or set KEL_BROWSER_PATH.";

PermissionStatus linux_permission_status(PermissionDomain domain) {
  switch (domain) {
    case PermissionDomain::browser:
      return find_browser_binary() ? PermissionStatus::granted : PermissionStatus::denied;
    case PermissionDomain::screen_capture:
      return PermissionStatus::granted;
    default:
      return PermissionStatus::not_applicable;
  }
}

class LinuxPermissionBackend final : public PermissionBackend {
 public:
  Result<PermissionStatus, PermissionBackendError> status(
      PermissionDomain domain, const std::optional<std::string>&) override {
    return linux_permission_status(domain);
  }

  Result<PermissionExplanation, PermissionBackendError> explain(
      PermissionDomain domain, const std::optional<std::string>&) override {
    const PermissionStatus status = linux_permission_status(domain);
    // Starts out as the not-applicable answer, which the branches below overwrite. Guidance stays
    // empty unless the status is denied, and then comes out as a null "fix".
    PermissionExplanation explanation{std::string(kNotApplicable), std::nullopt, status, domain};
    if (status == PermissionStatus::granted) {
      explanation.reason = kGranted;
    } else if (status == PermissionStatus::denied) {
      // Only the browser domain can be denied here, so the text can speak of a missing browser
      // without checking the domain.
      explanation.reason = kNoBrowser;
      explanation.guidance = std::string(kInstallBrowser);
    }
    return explanation;
  }

  std::vector<PermissionDomain> domains() override {
    std::vector<PermissionDomain> all;
    // Casting the index works because the enumerators count up from 0 without gaps.
    for (std::size_t i = 0; i < kDomainNames.size(); ++i)
      all.push_back(static_cast<PermissionDomain>(i));
    return all;
  }
};

json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The steps both queries share: the domain read (or the "invalid_domain"
// error object), the backend asked, a backend error's object, and the keys
// "domain" and "target_bundle_id"; `fill` adds the rest from the reply.
template <class Ask, class Fill>
JsonAnswer permission_answer(std::string_view domain, const std::optional<std::string>& target,
                             Ask ask, Fill fill) {
  // Parsing comes first, so the backend is not asked about a name that is not in the table.
  auto parsed = parse_permission_domain(domain);
  if (!parsed)
    return Err(
        error_object_json("invalid_domain", "unknown permission domain: " + std::string(domain)));
  auto reply = ask(*parsed);
  if (!reply) return Err(error_json(reply.error()));
  json::Value answer = json::Value::object();
  answer["domain"] = std::string(domain);
  answer["target_bundle_id"] = optional_text_value(target);
  fill(answer, reply.value());
  return answer;
}

}  // namespace

// The index is not checked, so the value must be a declared enumerator.
std::string_view permission_domain_name(PermissionDomain domain) {
  return kDomainNames[static_cast<std::size_t>(domain)];
}

std::string_view permission_status_name(PermissionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

// The comparison is exact and case-sensitive: "mail" gives the enumerator of value 3, "Mail" gives
// nothing.
std::optional<PermissionDomain> parse_permission_domain(std::string_view text) {
  for (std::size_t i = 0; i < kDomainNames.size(); ++i)
    if (kDomainNames[i] == text) return static_cast<PermissionDomain>(i);
  return std::nullopt;
}

// Built on the first call and kept until the program ends; callers borrow the reference and do not
// own it.
PermissionBackend& platform_permission_backend() {
  static LinuxPermissionBackend backend;
  return backend;
}

JsonAnswer permission_status_json(PermissionBackend& backend, std::string_view domain,
                                  const std::optional<std::string>& target) {
  // The lambda may capture by reference because permission_answer calls it before returning.
  return permission_answer(
      domain, target, [&](PermissionDomain parsed) { return backend.status(parsed, target); },
      [](json::Value& answer, PermissionStatus status) {
        answer["status"] = std::string(permission_status_name(status));
      });
}

JsonAnswer permission_explain_json(PermissionBackend& backend, std::string_view domain,
                                   const std::optional<std::string>& target) {
  return permission_answer(
      domain, target, [&](PermissionDomain parsed) { return backend.explain(parsed, target); },
      [](json::Value& answer, const PermissionExplanation& explanation) {
        answer["fix"] = optional_text_value(explanation.guidance);
        answer["message"] = explanation.reason;
        answer["status"] = std::string(permission_status_name(explanation.status));
      });
}

json::Value permission_domains_json(PermissionBackend& backend) {
  json::Value names = json::Value::array();
  for (PermissionDomain domain : backend.domains())
    names.push_back(std::string(permission_domain_name(domain)));
  json::Value answer = json::Value::object();
  answer["domains"] = std::move(names);
  return answer;
}

}  // namespace kel::platform
