// The platform adapter methods of KelRuntime: secrets, permissions,
// accounts, calendar, contacts, mail and health.
//
// Each is a thin shim over one adapter JSON function, run on the caller's
// thread with the interpreter lock held: it reads its date texts (ValueError
// "parse start: {}" / "parse end: {}", the start first), calls the function
// with this system's backend, returns the value as compact JSON text and
// raises RuntimeError with an error object's text as its message. The
// methods use no state of the runtime object.
#include <string>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "core/time.h"
#include "platform/accounts.h"
#include "platform/calendar.h"
#include "platform/contacts.h"
#include "platform/health.h"
#include "platform/mail.h"
#include "platform/permissions.h"
#include "platform/secret_store.h"
#include "platform/system_credential_store.h"
#include "python/errors.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// Shared ending for the methods whose adapter call can fail. The raise must leave the function by
// throwing, because the next statement reads the value without another check. Methods whose
// adapter function returns a plain value bypass this helper.
PyObject* answer_result(platform::JsonAnswer answer) {
  if (!answer) raise_error(PyExc_RuntimeError, answer.error());
  return text_result(json::to_compact(answer.value()));
}

// Unwraps a parse result or ends the whole method call, so callers go on with plain values. The
// label is used only in the message: with "end" and a parser error of "bad month", Python sees
// "parse end: bad month". The result is taken by value so that its content can be moved out.
template <class T>
T parsed_or_raise(Result<T> parsed, const char* which) {
  if (!parsed) raise_error(PyExc_ValueError, std::string("parse ") + which + ": " + parsed.error());
  return std::move(parsed).value();
}

// The instants of the two texts, the start read first.
std::pair<core::Timestamp, core::Timestamp> instant_range(const std::string& start_rfc3339,
                                                          const std::string& end_rfc3339) {
  // A statement of its own fixes the order of errors: when both texts are malformed, this one
  // throws and the end is never parsed. The two instants are not compared here, so the pair
  // reaches the adapter exactly as parsed.
  core::Timestamp start = parsed_or_raise(core::parse_rfc3339(start_rfc3339), "start");
  return {start, parsed_or_raise(core::parse_rfc3339(end_rfc3339), "end")};
}

// An absent list and an empty list both become an empty vector, so the adapter functions cannot
// tell the two apart. The argument is taken by value and moved from, which spares copying the
// strings.
std::vector<std::string> ids_or_empty(std::optional<std::vector<std::string>> ids) {
  return std::move(ids).value_or(std::vector<std::string>());
}

// The one place that chooses the credential store, so the secret methods cannot end up working on
// different ones.
platform::CredentialStore& store() {
  return platform::system_credential_store();
}

}  // namespace

// The adapter takes service, key, value, while this method receives key, value, service. Key and
// value are both plain strings, so swapping them would still compile and would store the secret
// under the wrong name.
PyObject* secret_put_method(KelRuntimeState&, std::string key, std::string value,
                            std::optional<std::string> service) {
  return answer_result(platform::secret_put_json(store(), service, key, value));
}

// The optional service is forwarded as it came, absent or not; choosing what an absent service
// means is left to the adapter, and the same holds for the other methods that take one.
PyObject* secret_get_method(KelRuntimeState&, std::string key, std::optional<std::string> service) {
  return answer_result(platform::secret_get_json(store(), service, key));
}

// Whether deleting an unknown key counts as a failure is the adapter's decision; only an error
// answer raises here.
PyObject* secret_delete_method(KelRuntimeState&, std::string key,
                               std::optional<std::string> service) {
  return answer_result(platform::secret_delete_json(store(), service, key));
}

PyObject* secret_status_method(KelRuntimeState&, std::string key,
                               std::optional<std::string> service) {
  return answer_result(platform::secret_status_json(store(), service, key));
}

// The adapter function returns a plain value with no error side, so the text is built directly and
// answer_result is not involved.
PyObject* secret_available_method(KelRuntimeState&) {
  return text_result(json::to_compact(platform::secret_available_json(store())));
}

// The domain text is not checked here. An unknown name gets whatever answer or error the adapter
// gives for it.
PyObject* permission_status_method(KelRuntimeState&, std::string domain,
                                   std::optional<std::string> target_bundle_id) {
  return answer_result(platform::permission_status_json(platform::platform_permission_backend(),
                                                        domain, target_bundle_id));
}

PyObject* permission_explain_method(KelRuntimeState&, std::string domain,
                                    std::optional<std::string> target_bundle_id) {
  return answer_result(platform::permission_explain_json(platform::platform_permission_backend(),
                                                         domain, target_bundle_id));
}

// Like secret_available_method, this has no error answer to convert, hence the direct call to
// to_compact.
PyObject* permission_domains_method(KelRuntimeState&) {
  return text_result(
      json::to_compact(platform::permission_domains_json(platform::platform_permission_backend())));
}

PyObject* accounts_list_method(KelRuntimeState&) {
  return answer_result(platform::accounts_list_json(platform::platform_accounts_backend()));
}

PyObject* accounts_open_method(KelRuntimeState&, std::optional<std::string> /*account_id*/) {
  return answer_result(platform::accounts_open_json(platform::platform_accounts_backend()));
}

PyObject* calendar_list_method(KelRuntimeState&) {
  return answer_result(platform::calendar_list_json(platform::platform_calendar_backend()));
}

// Both texts are parsed before the calendar backend is requested, so a malformed date raises
// ValueError without the backend being reached. Keep that order when adding arguments that need
// parsing.
PyObject* calendar_events_method(KelRuntimeState&, std::string start_rfc3339,
                                 std::string end_rfc3339,
                                 std::optional<std::vector<std::string>> calendar_ids) {
  auto [start, end] = instant_range(start_rfc3339, end_rfc3339);
  return answer_result(platform::calendar_events_json(platform::platform_calendar_backend(), start,
                                                      end, ids_or_empty(std::move(calendar_ids))));
}

PyObject* contacts_containers_method(KelRuntimeState&) {
  return answer_result(platform::contacts_containers_json(platform::platform_contacts_backend()));
}

// The limit goes through unchanged, zero included; no default or upper bound is applied at this
// level.
PyObject* contacts_find_method(KelRuntimeState&, std::string query, std::uint64_t limit,
                               std::optional<std::vector<std::string>> container_ids) {
  return answer_result(platform::contacts_find_json(platform::platform_contacts_backend(), query,
                                                    limit, ids_or_empty(std::move(container_ids))));
}

PyObject* mail_accounts_method(KelRuntimeState&) {
  return answer_result(platform::mail_accounts_json(platform::platform_mail_backend()));
}

PyObject* mail_inbox_method(KelRuntimeState&, std::optional<std::vector<std::string>> account_ids) {
  return answer_result(platform::mail_inbox_json(platform::platform_mail_backend(),
                                                 ids_or_empty(std::move(account_ids))));
}

// The request stays unparsed text here. If the adapter rejects it with an error answer, Python
// therefore sees RuntimeError, unlike the malformed dates of other methods, which give ValueError.
PyObject* mail_send_method(KelRuntimeState&, std::string send_request_json) {
  return answer_result(
      platform::mail_send_json(platform::platform_mail_backend(), send_request_json));
}

PyObject* health_status_method(KelRuntimeState&) {
  return answer_result(platform::health_status_json(platform::platform_health_backend()));
}

PyObject* health_sleep_method(KelRuntimeState&, std::string start_rfc3339,
                              std::string end_rfc3339) {
  auto [start, end] = instant_range(start_rfc3339, end_rfc3339);
  return answer_result(
      platform::health_sleep_json(platform::platform_health_backend(), start, end));
}

PyObject* health_workouts_method(KelRuntimeState&, std::string start_rfc3339,
                                 std::string end_rfc3339) {
  auto [start, end] = instant_range(start_rfc3339, end_rfc3339);
  return answer_result(
      platform::health_workouts_json(platform::platform_health_backend(), start, end));
}

// Takes calendar dates rather than instants, so instant_range does not fit and the two parses are
// written out. They keep its order and its labels, so a caller sees the same message prefixes as
// for the other health ranges.
PyObject* health_activity_method(KelRuntimeState&, std::string start_ymd, std::string end_ymd) {
  core::CalendarDate start = parsed_or_raise(core::parse_ymd(start_ymd), "start");
  core::CalendarDate end = parsed_or_raise(core::parse_ymd(end_ymd), "end");
  return answer_result(
      platform::health_activity_json(platform::platform_health_backend(), start, end));
}

}  // namespace kel::python
