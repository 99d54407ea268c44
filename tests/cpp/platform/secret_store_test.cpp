/*
 * Runs the JSON functions for secrets against a fake store and compares whole answers as text. A
 * test prepares the store through its public entries, failure and open_failure, makes its calls
 * and may look into entries afterwards. An absent service stands for kel-runtime, and an error is
 * itself a JSON object in text form with a code and a message. Stored values must come back byte
 * for byte and stay out of error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fake_credential_store.h"
#include "platform/secret_store.h"

namespace kel::platform {
namespace {

using testing::FakeCredentialStore;
using K = CredentialError::Kind;

// error() is JSON text already, so it is not serialised again, which would quote and escape it.
std::string text_of(const JsonAnswer& answer) {
  return answer ? json::to_compact(*answer) : "error " + answer.error();
}

// Spaces at both ends, a newline, a tab and characters of two and four bytes would show up
// trimming or a change of encoding.
constexpr const char* kSecret = "  line one\nline two\tcaf\xC3\xA9 \xF0\x9F\x94\x91  ";

TEST(SecretJson, RoundTripReplaceDeleteAndStatusWithTheDefaultService) {
  FakeCredentialStore store;
  const std::optional<std::string> none;
  EXPECT_EQ(text_of(secret_put_json(store, none, "k", "first")),
            R"({"key":"k","service":"kel-runtime","stored":true})");
  EXPECT_EQ(text_of(secret_put_json(store, none, "k", kSecret)),
            R"({"key":"k","service":"kel-runtime","stored":true})");
  ASSERT_TRUE(store.entries.count({"kel-runtime", "k"}));
  auto got = secret_get_json(store, none, "k");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["value"].get<std::string>(), kSecret);
  EXPECT_EQ(text_of(secret_status_json(store, none, "k")),
            R"({"exists":true,"key":"k","service":"kel-runtime"})");
  // Deleting is repeatable: the second round finds no entry and still answers deleted.
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_EQ(text_of(secret_delete_json(store, none, "k")),
              R"({"deleted":true,"key":"k","service":"kel-runtime"})");
  EXPECT_EQ(text_of(secret_status_json(store, none, "k")),
            R"({"exists":false,"key":"k","service":"kel-runtime"})");
}

TEST(SecretJson, AnEmptyServiceIsItsOwnAddress) {
  FakeCredentialStore store;
  ASSERT_TRUE(secret_put_json(store, std::string(), "k", "v"));
  EXPECT_EQ(store.entries.count({"", "k"}), 1u);
  EXPECT_EQ(text_of(secret_get_json(store, std::string(), "k")),
            R"({"key":"k","service":"","value":"v"})");
  // The same key without a service is looked up under kel-runtime, where nothing was stored.
  EXPECT_EQ(text_of(secret_get_json(store, std::nullopt, "k")),
            R"(error {"code":"not_found","context":{"key":"k","service":"kel-runtime"},)"
            R"("message":"no entry for service=kel-runtime key=k"})");
}

TEST(SecretJson, LayerErrorsMapToCodesThatNameTheOperationNeverTheValue) {
  struct Case {
    K kind;
    std::string_view description, code, message_prefix, reason;
  };
  constexpr std::string_view unavailable = "secret store unavailable: ";
  constexpr std::string_view backend = "secret store error: ";
  // The reason repeats the store's description except for bad_encoding, where "not UTF-8" gives
  // way to the fixed text "value encoding".
  constexpr Case cases[] = {
      {K::platform_failure, "no bus", "unavailable", unavailable, "no bus"},
      {K::no_storage_access, "locked", "unavailable", unavailable, "locked"},
      {K::bad_encoding, "not UTF-8", "backend", backend, "value encoding"},
      {K::ambiguous, "2 items", "backend", backend, "2 items"},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    // MARKER is both the stored value and the one put, so an exact match of the texts proves that
    // neither gets into an error.
    store.entries[{"kel-runtime", "k"}] = "MARKER";
    store.failure = CredentialError{c.kind, std::string(c.description)};
    // For platform_failure on a put this gives the code unavailable and the message "secret store
    // unavailable: set_password: no bus".
    const auto expected = [&c](std::string_view operation) {
      return "error {\"code\":\"" + std::string(c.code) + "\",\"message\":\"" +
             std::string(c.message_prefix) + std::string(operation) + ": " + std::string(c.reason) +
             "\"}";
    };
    EXPECT_EQ(text_of(secret_put_json(store, std::nullopt, "k", "MARKER")),
              expected("set_password"));
    EXPECT_EQ(text_of(secret_get_json(store, std::nullopt, "k")), expected("get_password"));
    EXPECT_EQ(text_of(secret_delete_json(store, std::nullopt, "k")), expected("delete_credential"));
    EXPECT_EQ(text_of(secret_status_json(store, std::nullopt, "k")), expected("status"));
  }
}

TEST(SecretJson, AnEntryThatCannotBeOpenedFailsUnderTheStepEntry) {
  FakeCredentialStore store;
  // open_failure strikes before the operation itself, so the step named is entry for a get and a
  // put alike.
  store.open_failure = CredentialError{K::invalid, "NUL in key"};
  EXPECT_EQ(text_of(secret_get_json(store, std::nullopt, std::string("a\0b", 3))),
            R"(error {"code":"backend","message":"secret store error: entry: NUL in key"})");
  store.open_failure = CredentialError{K::platform_failure, "no bus"};
  EXPECT_EQ(text_of(secret_put_json(store, std::nullopt, "k", "v")),
            R"(error {"code":"unavailable","message":"secret store unavailable: entry: no bus"})");
  EXPECT_EQ(json::to_compact(secret_available_json(store)), R"({"available":false})");
}

TEST(SecretProbe, OnlyAFailureToReachOrAccessTheStoreMeansUnavailable) {
  const std::pair<std::optional<K>, bool> cases[] = {
      {std::nullopt, true}, {K::platform_failure, false}, {K::no_storage_access, false},
      {K::no_entry, true},  {K::bad_encoding, true},      {K::too_long, true},
      {K::invalid, true},   {K::ambiguous, true},
  };
  for (const auto& [kind, available] : cases) {
    FakeCredentialStore store;
    // A missing or unreadable entry still proves that the store could be reached, so these kinds
    // count as available.
    if (kind) store.failure = CredentialError{*kind, "x"};
    EXPECT_EQ(secret_store_probe(store), available);
  }
  FakeCredentialStore never_written;
  EXPECT_EQ(json::to_compact(secret_available_json(never_written)), R"({"available":true})");
  // The probe must leave nothing behind in the store it asks.
  EXPECT_TRUE(never_written.entries.empty());
}

TEST(SessionRefSecret, ReadsTheStoredTextItselfOrTheErrorObject) {
  FakeCredentialStore store;
  store.entries[{"kel-runtime", "s"}] = R"({"cookies":[]})";
  store.entries[{"other", "s"}] = "x";
  // The text comes back as stored, without the JSON object that secret_get_json puts around it.
  EXPECT_EQ(*read_session_ref_secret(store, std::nullopt, "s"), R"({"cookies":[]})");
  EXPECT_EQ(*read_session_ref_secret(store, std::string("other"), "s"), "x");
  EXPECT_EQ(read_session_ref_secret(store, std::string("none"), "s").error(),
            R"({"code":"not_found","context":{"key":"s","service":"none"},)"
            R"("message":"no entry for service=none key=s"})");
}

}  // namespace
}  // namespace kel::platform
