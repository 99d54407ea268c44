/*
 * Checks the service name, reads the secret, parses it and builds the operation list, stopping at
 * the first step that fails. The permission test and the message filter are pure functions of
 * their arguments; the environment is read separately and passed in.
 */
#include "browser/session_ref.h"

#include <cstdlib>

#include "core/json/writer.h"
#include "core/unicode.h"
#include "formats/session_bundle.h"
#include "platform/secret_store.h"

namespace kel::browser {

namespace {

// Unset and empty stay distinct here, though both admit only the default service.
std::optional<std::string> listed_services() {
  const char* value = std::getenv(kSessionServicesVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string forbidden_service_error(const std::string& service) {
  json::Value error = {
      {"code", "forbidden"},
      {"message", "service '" + service + "' is not allowed for browser sessions (list it in " +
                      kSessionServicesVariable + ")"}};
  return "session_ref: " + json::to_compact(error);
}

// The length of the found-value description at the start of `rest` (after
// "invalid type: " or "invalid value: "), keeping its kind word.
std::size_t value_part_length(std::string_view rest, std::size_t& kind_length) {
  // The kind word ends two bytes before the end of the prefix, which drops the space and the
  // opening quote. For "integer `5`" the kind length is 7 and the whole description is 11 bytes.
  for (std::string_view kind : {"integer `", "floating point `", "boolean `"}) {
    if (rest.substr(0, kind.size()) != kind) continue;
    kind_length = kind.size() - 2;
    const std::size_t close = rest.find('`', kind.size());
    return close == std::string_view::npos ? 0 : close + 1;
  }
  constexpr std::string_view kString = "string \"";
  if (rest.substr(0, kString.size()) != kString) return 0;
  kind_length = kString.size() - 2;
  for (std::size_t at = kString.size(); at < rest.size(); ++at) {
    // Skips the escaped byte, so a quote written as \" inside the string does not end it.
    if (rest[at] == '\\') {
      ++at;
    } else if (rest[at] == '"') {
      return at + 1;
    }
  }
  return 0;
}

}  // namespace

bool session_service_allowed(const std::optional<std::string>& service,
                             const std::optional<std::string>& listed) {
  if (!service || *service == platform::kDefaultSecretService) return true;
  if (!listed) return false;
  std::string_view rest = *listed;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = core::trim_white_space(rest.substr(0, comma));
    // Blank items are passed over, so a list such as "a,,b" does not admit a service with an empty
    // name. The comparison is exact and case-sensitive.
    if (!item.empty() && item == *service) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string without_found_value(std::string_view message) {
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    if (message.substr(0, lead.size()) != lead) continue;
    const std::string_view rest = message.substr(lead.size());
    std::size_t kind_length = 0;
    const std::size_t length = value_part_length(rest, kind_length);
    if (length == 0) return std::string(message);
    // Joins the lead, the kind word and everything after the value, so the expectation that
    // follows is kept.
    return std::string(lead) + std::string(rest.substr(0, kind_length)) +
           std::string(rest.substr(length));
  }
  return std::string(message);
}

Result<std::vector<formats::BrowseOp>, std::string> resolve_session_ref(
    platform::CredentialStore& store, const std::optional<formats::SessionRef>& session_ref,
    std::vector<formats::BrowseOp> operations) {
  // Without a reference the script passes through unchanged, and neither the environment nor the
  // store is consulted.
  if (!session_ref) return operations;
  if (!session_service_allowed(session_ref->service, listed_services()))
    return Err(forbidden_service_error(*session_ref->service));
  auto stored = platform::read_session_ref_secret(store, session_ref->service, session_ref->key);
  if (!stored) return Err("session_ref: " + stored.error());
  auto bundle = formats::parse_session_bundle_json(*stored);
  if (!bundle) {
    json::ReadError error = bundle.error();
    // Only the message is replaced, before `display` builds the text from the error.
    error.message = without_found_value(error.message);
    return Err("session_ref value is not a valid SessionBundle: " + error.display());
  }
  std::vector<formats::BrowseOp> run;
  run.reserve(operations.size() + bundle->local_storage.size() + 1);
  // Cookies come first, then storage, then the script, so the session is in place before the
  // script's first operation. An empty cookie list adds no operation, which makes the reserved
  // extra slot an upper bound.
  if (!bundle->cookies.empty()) run.emplace_back(formats::SetCookiesOp{std::move(bundle->cookies)});
  // Bound by mutable reference so that the items can be moved out of the local bundle.
  for (auto& [origin, items] : bundle->local_storage)
    run.emplace_back(formats::SetLocalStorageOp{origin, std::move(items)});
  for (auto& op : operations) run.push_back(std::move(op));
  return run;
}

}  // namespace kel::browser
