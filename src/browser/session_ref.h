// Restoring a stored browser session: a browse script's `session_ref`
// names a secret-store entry whose text is a SessionBundle, and
// `resolve_session_ref` turns it into ordinary operations put ahead of the
// script's own (one set_cookies for all cookies, one set_local_storage per
// origin; stored headers are read and checked but make no operation).
//
// Only the runtime's own service ("kel-runtime", also when the reference
// names none) and the services listed in KEL_BROWSER_SESSION_SERVICES
// (comma-separated, blanks trimmed) may be read; any other is refused
// before the store is touched. No error text ever shows the stored value:
// the bundle reader's message keeps the kind of a wrong value but not the
// value itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "formats/browse_script.h"
#include "platform/credential_store.h"

namespace kel::browser {

inline constexpr const char* kSessionServicesVariable = "KEL_BROWSER_SESSION_SERVICES";

// Whether `service` (none: the runtime's own) may be read for a session,
// given the variable's text (none when unset).
bool session_service_allowed(const std::optional<std::string>& service,
                             const std::optional<std::string>& listed);

// A reader message with the found value of "invalid type"/"invalid value"
// left out ("invalid type: string \"x\", expected ..." becomes
// "invalid type: string, expected ...").
std::string without_found_value(std::string_view message);

Result<std::vector<formats::BrowseOp>, std::string> resolve_session_ref(
    platform::CredentialStore& store, const std::optional<formats::SessionRef>& session_ref,
    std::vector<formats::BrowseOp> operations);

}  // namespace kel::browser
