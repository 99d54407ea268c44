/*
 * Checks how the text of a send request is read and what reaches the mail backend. Each text goes
 * through read_send_request_json and is written back as compact JSON, or gives its error message,
 * so one table of strings covers both outcomes. A recording backend then shows that mail_send_json
 * stops at unreadable text and hands on a readable request with its defaults filled in.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/mail.h"

namespace kel::platform {
namespace {

struct Case {
  std::string text;
  std::string expected;  // the request written back, or the error object's message
};

// The four required fields and no other. Reading it fills cc and bcc with empty lists and
// draft_only with false, as kMinimalRead shows.
constexpr const char* kMinimal = R"({"account_id":"a","to":["x@y"],"subject":"s","body":"b"})";
constexpr const char* kMinimalRead =
    R"({"account_id":"a","to":["x@y"],"cc":[],"bcc":[],"subject":"s","body":"b","draft_only":false})";

std::string read(const std::string& text) {
  auto request = read_send_request_json(text);
  return request ? json::write_compact(*request) : request.error().display();
}

TEST(SendRequest, ReadsTheObjectAndArrayFormsWithTheReadersMessages) {
  // Errors give the column reached, counted from 1: {"account_id":"a","to":["x"]} lacks subject,
  // which shows at its closing brace, column 29. In an array the fields go by position and the
  // last, draft_only, may be left out: 6 or 7 elements pass, 4 are too few, and an eighth counts
  // as trailing characters. Unknown keys are skipped with their whole value, but null is refused
  // even for cc, which may be absent.
  const Case cases[] = {
      {kMinimal, kMinimalRead},
      {std::string(" \t\r\n") + kMinimal + "\n", kMinimalRead},
      {R"({"priority":{"x":[1]},"account_id":"a","to":[],"subject":"","body":""})",
       R"({"account_id":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","draft_only":false})"},
      {R"({"account_id":"a","to":["x"],"cc":["c"],"bcc":["d"],"subject":"s","body":"b","draft_only":true})",
       R"({"account_id":"a","to":["x"],"cc":["c"],"bcc":["d"],"subject":"s","body":"b","draft_only":true})"},
      {"{}", "missing field `account_id` at line 1 column 2"},
      {R"({"account_id":"a","to":["x"]})", "missing field `subject` at line 1 column 29"},
      {R"({"account_id":"a","to":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 26"},
      {R"({"account_id":"a","to":[],"cc":null})",
       "invalid type: null, expected a sequence at line 1 column 35"},
      {R"({"account_id":"a","to":[],"to":[]})", "duplicate field `to` at line 1 column 30"},
      {R"({"account_id":null})", "invalid type: null, expected a string at line 1 column 18"},
      {std::string(kMinimal) + " {}", "trailing characters at line 1 column 58"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"5", "invalid type: integer `5`, expected struct SendRequest at line 1 column 1"},
      {R"("text")",
       "invalid type: string \"text\", expected struct SendRequest at line 1 column 6"},
      {R"(["a",["x"],[],[],"s","b",true])",
       R"({"account_id":"a","to":["x"],"cc":[],"bcc":[],"subject":"s","body":"b","draft_only":true})"},
      {R"(["a",["x"],[],[],"s","b"])",
       R"({"account_id":"a","to":["x"],"cc":[],"bcc":[],"subject":"s","body":"b","draft_only":false})"},
      {R"(["a"])",
       "invalid length 1, expected struct SendRequest with 7 elements at line 1 column 5"},
      {R"(["a",["x"],[],[]])",
       "invalid length 4, expected struct SendRequest with 7 elements at line 1 column 17"},
      {R"(["a",["x"],[],[],"s","b",true,1])", "trailing characters at line 1 column 31"},
      {R"({"account_id":"a",})", "trailing comma at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

class RecordingMailBackend final : public MailBackend {
 public:
  Result<AdapterEnvelope<MailAccount>, IntegrationError> accounts() override {
    return Err(IntegrationError{IntegrationError::Kind::unavailable, ""});
  }
  Result<AdapterEnvelope<InboxSummary>, IntegrationError> inbox(
      const std::vector<std::string>&) override {
    return AdapterEnvelope<InboxSummary>{};
  }
  // Keeps the request for the test to inspect and answers with fixed values, of which nullopt
  // becomes "reason":null and m-1 the message_id.
  Result<SendResult, IntegrationError> send(SendRequest request) override {
    sent = std::move(request);
    return SendResult{true, "fake", std::nullopt, true, "m-1"};
  }
  // Stays empty until send is called, which is how the test tells that no request arrived.
  std::optional<SendRequest> sent;
};

TEST(MailSend, AnUnreadableRequestIsAParseErrorAndNeverReachesTheBackend) {
  RecordingMailBackend backend;
  auto answer = mail_send_json(backend, "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      R"({"code":"parse","message":"parse SendRequest: missing field `account_id` at line 1 column 2"})");
  EXPECT_FALSE(backend.sent);

  // The same backend now gets a readable request, which shows that sent does fill when a request
  // is passed on.
  auto sent = mail_send_json(backend, kMinimal);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::to_compact(*sent),
            R"({"available":true,"backend":"fake","message_id":"m-1","reason":null,"sent":true})");
  ASSERT_TRUE(backend.sent);
  EXPECT_EQ(json::write_compact(*backend.sent), kMinimalRead);
}

}  // namespace
}  // namespace kel::platform
