/*
 * Pins the exact JSON text of the mail, calendar, contacts, health and accounts adapters. Backends
 * go through the *_json functions, whose answer is a JSON value or an error text, and single
 * records go through to_value. Both end as compact strings compared byte for byte, so key order,
 * explicit nulls and escapes all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/accounts.h"
#include "platform/calendar.h"
#include "platform/contacts.h"
#include "platform/health.h"
#include "platform/mail.h"

namespace kel::platform {
namespace {

// Brings both arms of an answer into one comparable string. The error arm already holds serialised
// JSON, so it is printed as it is, behind the word "error" that marks which arm it was.
std::string text_of(const JsonAnswer& answer) {
  return answer ? json::to_compact(*answer) : "error " + answer.error();
}

// Works for any record type that to_value accepts, and so tests the conversion without a backend.
template <class T>
std::string written(const T& record) {
  return json::to_compact(json::to_value(record));
}

// The reasons are spelled out here in full, so changing a single word in an adapter's text fails
// the test.
constexpr const char* kMailReason =
    "Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on "
    "kel-accounts (which accounts to use) and kel-secrets (credentials). API shape is stable.";
constexpr const char* kCalendarReason =
    "MS Graph / Outlook MAPI backends not yet wired. API shape is stable; downstream apps can "
    "code against it now.";
constexpr const char* kContactsReason =
    "Windows Contacts API + MS Graph backends not yet wired. API shape is stable; downstream "
    "apps can code against it now.";
constexpr const char* kHealthReason =
    "No OS-level wearable registry on this platform. Vendor OAuth clients (Fitbit / Garmin / "
    "Oura / Whoop / Polar) not yet wired. API shape is stable; credentials live in kel-secrets, "
    "discovery in kel-accounts.";
constexpr const char* kHealthGuidance =
    "No OS-level wearable API on this platform. Store vendor OAuth tokens (Fitbit / Garmin / "
    "Oura / Whoop / Polar) via `kel secret put` and the adapter will pick them up once it lands.";
constexpr const char* kAccountsReason =
    "GNOME Online Accounts enumeration is not yet wired to org.gnome.OnlineAccounts. API shape "
    "is stable; downstream apps can code against it now.";

// Gives the three shared members without braces. It fits only where the remaining key sorts after
// "reason", such as "summaries", "windows" or "workouts"; "accounts", "events" or "message_id"
// would fall before or between them, so those cases are written out. The reason is inserted
// unescaped and so must hold no quote, backslash or control character.
std::string head(const std::string& backend, const std::string& reason) {
  return R"("available":false,"backend":")" + backend + R"(",)" + R"("reason":")" + reason + '"';
}

// A backend that is not wired still answers with success: available is false, the reason says why,
// and the lists are there but empty. Callers can therefore read the same shape whether or not a
// backend works.
TEST(UnwiredBackends, AnswerWithTheirEnvelopesExactTextsAndSortedKeys) {
  const core::Timestamp t{1'700'000'000, 0};
  const core::CalendarDate d{2024, 5, 1};
  // A repeated and an empty id are passed on purpose; neither changes the answer.
  const std::vector<std::string> ids = {"a", "", "a"};
  struct Case {
    JsonAnswer answer;
    std::string expected;
  };
  // Several arguments are odd as well: the second event time lies before the first, the contact
  // limit is 0 with an empty query, and the activity days run from 2024 back to 2023. All of them
  // must yield the plain envelope and not an error.
  const Case cases[] = {
      {mail_accounts_json(platform_mail_backend()),
       R"({"accounts":[],"available":false,"backend":"imap_smtp","reason":")" +
           std::string(kMailReason) + "\"}"},
      {mail_inbox_json(platform_mail_backend(), ids),
       "{" + head("imap_smtp", kMailReason) + R"(,"summaries":[]})"},
      {mail_send_json(platform_mail_backend(),
                      R"({"account_id":"a","to":[],"subject":"","body":"","draft_only":true})"),
       R"({"available":false,"backend":"imap_smtp","message_id":null,"reason":")" +
           std::string(kMailReason) + R"(","sent":false})"},
      {calendar_list_json(platform_calendar_backend()),
       R"({"available":false,"backend":"msgraph","calendars":[],"reason":")" +
           std::string(kCalendarReason) + "\"}"},
      {calendar_events_json(platform_calendar_backend(), t, core::Timestamp{0, 0}, ids),
       R"({"available":false,"backend":"msgraph","events":[],"reason":")" +
           std::string(kCalendarReason) + "\"}"},
      {contacts_containers_json(platform_contacts_backend()),
       R"({"available":false,"backend":"windows_contacts","containers":[],"reason":")" +
           std::string(kContactsReason) + "\"}"},
      {contacts_find_json(platform_contacts_backend(), "", 0, ids),
       R"({"available":false,"backend":"windows_contacts","contacts":[],"reason":")" +
           std::string(kContactsReason) + R"(","total":0})"},
      {health_status_json(platform_health_backend()),
       R"({"available":false,"backend":"vendor","guidance":")" + std::string(kHealthGuidance) +
           R"(","paired":false,"reason":")" + std::string(kHealthReason) + "\"}"},
      {health_sleep_json(platform_health_backend(), t, t),
       "{" + head("vendor", kHealthReason) + R"(,"windows":[]})"},
      {health_workouts_json(platform_health_backend(), t, t),
       "{" + head("vendor", kHealthReason) + R"(,"workouts":[]})"},
      {health_activity_json(platform_health_backend(), d, core::CalendarDate{2023, 1, 1}),
       R"({"available":false,"backend":"vendor","days":[],"reason":")" +
           std::string(kHealthReason) + "\"}"},
      {accounts_list_json(platform_accounts_backend()),
       R"({"accounts":[],"available":false,"provider":"gnome","reason":")" +
           std::string(kAccountsReason) + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.answer), c.expected);
}

// An error's kind picks both the code and the prefix of the message. The integration and health
// families share their codes but differ in prefix for unavailable and backend.
TEST(BackendErrors, BecomeErrorObjectsWithTheirCodesAndEscapedMessages) {
  using K = IntegrationError::Kind;
  using H = HealthError::Kind;
  struct Case {
    std::string error_object;
    std::string expected;
  };
  // An empty detail leaves the prefix with its trailing space. In the raw strings \" and \n are
  // two characters each, the escaped form of the quote and newline in the input. Accounts errors
  // carry no kind and come out as "backend", and a serialisation error gets that code too, with
  // its message unprefixed.
  const Case cases[] = {
      {integration_error_json({K::unavailable, "no daemon"}),
       R"({"code":"unavailable","message":"backend not available: no daemon"})"},
      {integration_error_json({K::backend, ""}),
       R"({"code":"backend","message":"integration backend error: "})"},
      {integration_error_json({K::not_implemented, "say \"hi\"\nnow"}),
       R"({"code":"not_implemented","message":"not yet implemented: say \"hi\"\nnow"})"},
      {health_error_json({H::unavailable, "x"}),
       R"({"code":"unavailable","message":"health backend not available: x"})"},
      {health_error_json({H::backend, "x"}),
       R"({"code":"backend","message":"health backend error: x"})"},
      {health_error_json({H::not_implemented, "oura"}),
       R"({"code":"not_implemented","message":"not yet implemented: oura"})"},
      {accounts_error_json({"open: No such file or directory"}),
       R"({"code":"backend","message":"accounts backend failed: open: No such file or directory"})"},
      {serialize_error_json("bad number"), R"({"code":"backend","message":"bad number"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error_object, c.expected);
    // Equality compares text alone; parsing proves that the expected text is itself valid JSON.
    EXPECT_TRUE(json::parse_value(c.error_object)) << c.error_object;
  }
}

// One method fails and the other succeeds, so a single backend exercises both arms of an answer.
class FailingContacts final : public ContactsBackend {
 public:
  Result<AdapterEnvelope<ContactContainer>, IntegrationError> containers() override {
    return Err(IntegrationError{IntegrationError::Kind::backend, "boom"});
  }
  Result<ContactsResult, IntegrationError> find(const std::string& query, std::uint64_t limit,
                                                const std::vector<std::string>& ids) override {
    // Echoes its arguments into the result: the limit becomes the total, the query the contact's
    // id and the ids its phone numbers. The written answer thus shows that each argument reached
    // the backend in its place.
    ContactsResult result{true, "fake", std::nullopt, {}, limit};
    result.contacts.push_back({query, std::nullopt, "N", {}, ids, std::nullopt});
    return result;
  }
};

// A backend's error is turned into its error object and becomes the whole answer, with no envelope
// around it. On success absent values are written as null and not left out, so a reader finds each
// key.
TEST(AdapterSteps, ABackendErrorIsTheAnswerAndRecordsAreWrittenWithEveryField) {
  FailingContacts backend;
  EXPECT_EQ(text_of(contacts_containers_json(backend)),
            R"(error {"code":"backend","message":"integration backend error: boom"})");
  EXPECT_EQ(text_of(contacts_find_json(backend, "q", 7, {"c1", "c2"})),
            R"({"available":true,"backend":"fake","contacts":[{"container_id":null,)"
            R"("display_name":"N","emails":[],"id":"q","organization":null,)"
            R"("phone_numbers":["c1","c2"]}],"reason":null,"total":7})");
}

TEST(RecordWriting, TimesAreUtcWithTheFewestFractionDigitsThatHoldThem) {
  struct Case {
    core::Timestamp start;
    std::string expected;
  };
  // The fraction grows in steps of three digits and disappears when it is zero: 250,000,000 ns
  // gives .250, 1,000 ns gives .000001 and 7 ns needs all nine. A time read with an offset is
  // written in UTC, so 14:30+02:00 becomes 12:30Z.
  const Case cases[] = {
      {{1'714'566'600, 0}, "2024-05-01T12:30:00Z"},
      {{1'714'566'600, 250'000'000}, "2024-05-01T12:30:00.250Z"},
      {{1'714'566'600, 1'000}, "2024-05-01T12:30:00.000001Z"},
      {{1'714'566'600, 7}, "2024-05-01T12:30:00.000000007Z"},
      {*core::parse_rfc3339("2024-05-01T14:30:00+02:00"), "2024-05-01T12:30:00Z"},
  };
  for (const auto& c : cases) {
    // The same time serves as start and end, so each case checks both members.
    CalendarEvent event{"e", "c", "t", c.start, c.start, false, std::nullopt, "n", {"a"}};
    EXPECT_EQ(written(event), R"({"all_day":false,"attendees":["a"],"calendar_id":"c","end":")" +
                                  c.expected + R"(","id":"e","location":null,"notes":"n",)" +
                                  R"("start":")" + c.expected + R"(","title":"t"})");
  }
}

TEST(RecordWriting, KeysSortedAbsentValuesNullFloatsWidenedNonFiniteNull) {
  // The float 0.1f is widened to double before writing, which exposes its real value,
  // 0.10000000149011612. The stages are given as rem, deep and come out sorted.
  SleepWindow sleep{{0, 0}, {60, 0}, std::nullopt, {{"rem", 5}, {"deep", 9}}, 0.1f, std::nullopt};
  EXPECT_EQ(written(sleep),
            R"({"asleep_duration_minutes":null,"confidence":0.10000000149011612,)"
            R"("end":"1970-01-01T00:01:00Z","source":null,"stage_minutes":{"deep":9,"rem":5},)"
            R"("start":"1970-01-01T00:00:00Z"})");
  // JSON has no infinity or NaN, so both are written as null, and a reader cannot tell them from
  // an absent value. The year 987 is padded to four digits.
  ActivityDay day{{987, 3, 4},  10,           std::numeric_limits<double>::infinity(),
                  std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, 55,           std::nanf(""),
                  "ring"};
  EXPECT_EQ(written(day),
            R"({"active_energy_kcal":null,"date":"0987-03-04","exercise_minutes":null,)"
            R"("hrv_ms":null,"move_minutes":null,"resting_energy_kcal":null,)"
            R"("resting_heart_rate_bpm":55,"source":"ring","standing_minutes":null,"steps":10})");
  // Half a second past second 1 is written as 01.500, by the same three-digit rule, and 5000.5
  // keeps its fraction.
  WorkoutRecord workout{"w",          "run", {0, 0},       {1, 500'000'000}, 5000.5,
                        std::nullopt, 150,   std::nullopt, std::nullopt};
  EXPECT_EQ(written(workout),
            R"({"active_energy_kcal":null,"activity_type":"run","avg_heart_rate_bpm":150,)"
            R"("distance_meters":5000.5,"end":"1970-01-01T00:00:01.500Z","id":"w",)"
            R"("max_heart_rate_bpm":null,"source":null,"start":"1970-01-01T00:00:00Z"})");
  // An empty list stays [], while an absent identifier is null; the two are not merged.
  EXPECT_EQ(written(AccountInfo{"1", "gnome", "Me", std::nullopt, {}, true}),
            R"({"authenticated":true,"capabilities":[],"id":"1","identifier":null,)"
            R"("label":"Me","provider":"gnome"})");
  // This record and the three after it each leave one optional unset, to show that its key is
  // still written.
  EXPECT_EQ(written(MailAccount{"m", "a@b", std::nullopt, "imap"}),
            R"({"address":"a@b","display_name":null,"id":"m","provider_hint":"imap"})");
  EXPECT_EQ(written(InboxSummary{"m", 2, 9, std::nullopt}),
            R"({"account_id":"m","most_recent_subject":null,"total":9,"unread":2})");
  EXPECT_EQ(written(CalendarInfo{"c", "Work", std::nullopt, "#fff", true}),
            R"({"color":"#fff","id":"c","source":null,"title":"Work","writable":true})");
  EXPECT_EQ(written(ContactContainer{"k", "Home", std::nullopt}),
            R"({"id":"k","name":"Home","source":null})");
}

}  // namespace
}  // namespace kel::platform
