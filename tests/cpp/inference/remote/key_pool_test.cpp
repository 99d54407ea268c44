/*
 * Exercises the pool of API keys: reading them from environment variables, choosing the next one,
 * counting results, and leasing per endpoint for a model. Most tests set variables, build a pool,
 * then select or lease, which opens a request on the key's record, and record a success or
 * failure, which closes it. Records are found by label, such as KEL_TEST_KP_LIST[0], and not by
 * the key's text. Environment variables belong to the whole process, so a scoped helper clears
 * them when a test ends.
 */
#include "inference/remote/key_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/time.h"
#include "core/trace.h"

namespace kel::inference::remote {
namespace {

// Sets variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Setting a name again replaces its value and lists the name twice; the second unset in the
    // destructor then does nothing.
    names_.push_back(name);
  }
  // The variables are removed, not put back to an earlier value, so the names must be ones that
  // nothing else in the process relies on.
  ~ScopedEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// The angle brackets make an empty key and outer spaces visible in the compared text, and the
// entries appear in pool order.
std::string labels_and_keys(const KeyPool& pool) {
  std::string out;
  for (const auto& entry : pool.keys) out += entry.label + "=<" + entry.key + ">;";
  return out;
}

formats::ModelSchema remote_model(std::vector<std::string> extra_envs) {
  formats::ModelSchema schema;
  schema.id = "acme/m:latest";
  formats::RemoteApiSource api;
  api.endpoint = "http://127.0.0.1:9/v1";
  api.api_key_env = "KEL_TEST_KP_MAIN";
  api.api_key_envs = std::move(extra_envs);
  schema.source = api;
  return schema;
}

TEST(KeyPool, KeysFromVariables) {
  ScopedEnv env;
  // The value is split at commas and blank pieces are dropped, but a label keeps the position in
  // the split, so "c" is [2] although it is the second key.
  env.set("KEL_TEST_KP_LIST", "a, ,c,");
  // A value without a comma is one key under the bare name, and its outer spaces are kept.
  env.set("KEL_TEST_KP_PLAIN", " spaced ");
  env.set("KEL_TEST_KP_EMPTY", "");
  // These bytes are not valid UTF-8; such a variable adds no entry, just like one that is unset,
  // whereas an empty value does add an empty key.
  env.set("KEL_TEST_KP_BAD", "\xff\xfe");
  const KeyPool pool =
      key_pool_from_env({"KEL_TEST_KP_LIST", "KEL_TEST_KP_PLAIN", "KEL_TEST_KP_EMPTY",
                         "KEL_TEST_KP_BAD", "KEL_TEST_KP_UNSET", "KEL_TEST_KP_PLAIN"});
  EXPECT_EQ(labels_and_keys(pool),
            "KEL_TEST_KP_LIST[0]=<a>;KEL_TEST_KP_LIST[2]=<c>;KEL_TEST_KP_PLAIN=< spaced >;"
            "KEL_TEST_KP_EMPTY=<>;KEL_TEST_KP_PLAIN=< spaced >;");
  EXPECT_EQ(pool.stats.size(), 4u);  // the name given twice shares one record
}

TEST(KeyPool, ReRegistrationAddsOnlyNewLabels) {
  ScopedEnv env;
  env.set("KEL_TEST_KP_LIST", "a,b");
  env.set("KEL_TEST_KP_PLAIN", "p");
  KeyPool pool = key_pool_from_env({"KEL_TEST_KP_LIST", "KEL_TEST_KP_PLAIN"});
  // Leaves a count on the first record, which shows further down that adding keys does not reset
  // it.
  key_pool_lease(pool, 0);
  env.set("KEL_TEST_KP_LIST", "changed,b,c");
  env.set("KEL_TEST_KP_PLAIN", "other");
  // A known label keeps its old key, so [0] stays "a" although the variable now says "changed".
  // The one new label, [2], goes to the end, behind the plain key.
  key_pool_add(pool, keys_from_env({"KEL_TEST_KP_LIST", "KEL_TEST_KP_PLAIN"}, pool));
  EXPECT_EQ(labels_and_keys(pool),
            "KEL_TEST_KP_LIST[0]=<a>;KEL_TEST_KP_LIST[1]=<b>;KEL_TEST_KP_PLAIN=<p>;KEL_TEST_KP_"
            "LIST[2]=<c>;");
  EXPECT_EQ(pool.stats.at("KEL_TEST_KP_LIST[0]").stats.total_requests, 1u);
}

TEST(KeyPool, FreshKeysInTurnThenLowestScore) {
  ScopedEnv env;
  env.set("KEL_TEST_KP_LIST", "A,B,C");
  KeyPool pool = key_pool_from_env({"KEL_TEST_KP_LIST"});
  std::string chosen;
  for (int i = 0; i < 4; ++i) chosen += key_pool_select(pool)->key;
  EXPECT_EQ(chosen, "ABCA");  // A, then the open A scores 1000 and fresh B, C win, then all 1000
  // Four picks over three keys bring the cursor round to 1, just past A.
  EXPECT_EQ(pool.cursor, 1u);
  // A was picked twice and no result was recorded, so both requests are still open.
  EXPECT_EQ(pool.stats.at("KEL_TEST_KP_LIST[0]").in_flight, 2u);

  // A: two answered requests of 1000 input tokens in all and one open, 1000 + 1 x 500 = 1500;
  // B: one open and none answered, 1000; C: nothing open, 0. C, then B (1000 against 1500).
  KeyPool scored = key_pool_from_env({"KEL_TEST_KP_LIST"});
  auto& a = scored.stats.at("KEL_TEST_KP_LIST[0]");
  a.stats.total_requests = 3;
  a.stats.successes = 2;
  a.stats.total_input_tokens = 1000;
  a.in_flight = 1;
  // One earlier request makes B and C count as used, so the score decides and not their being
  // fresh.
  for (const char* label : {"KEL_TEST_KP_LIST[1]", "KEL_TEST_KP_LIST[2]"}) {
    scored.stats.at(label).stats.total_requests = 1;
    scored.stats.at(label).in_flight = 1;
  }
  scored.stats.at("KEL_TEST_KP_LIST[2]").in_flight = 0;
  EXPECT_EQ(key_pool_select(scored)->env_var, "KEL_TEST_KP_LIST[2]");
  // The first pick opened a request on C, so B and C now both score 1000; the turn goes on from A,
  // and B is met before C.
  EXPECT_EQ(key_pool_select(scored)->env_var, "KEL_TEST_KP_LIST[1]");
}

TEST(KeyPool, RateLimitedKeysCoolDownForSixtySeconds) {
  ScopedEnv env;
  env.set("KEL_TEST_KP_LIST", "A,B");
  core::ManualClock clock(core::Timestamp{1'000'000, 0});
  core::ScopedClock installed(clock);
  KeyPool pool = key_pool_from_env({"KEL_TEST_KP_LIST"});
  EXPECT_EQ(key_pool_select(pool)->key, "A");
  key_pool_record_failure(pool, "KEL_TEST_KP_LIST[0]", true);
  EXPECT_EQ(pool.stats.at("KEL_TEST_KP_LIST[0]").stats.last_rate_limit_at, 1'000'000u);
  EXPECT_EQ(pool.stats.at("KEL_TEST_KP_LIST[0]").in_flight, 0u);

  // 59 seconds after its mark A still cools, which leaves B.
  clock.set({1'000'059, 0});
  EXPECT_EQ(key_pool_select(pool)->key, "B");
  key_pool_record_failure(pool, "KEL_TEST_KP_LIST[1]", true);  // now both cool

  core::TraceCapture capture;
  core::ScopedTraceSink sink(capture);
  // With no key eligible the pool still hands one out and traces it: A was marked at 1000000 and B
  // at 1000059, so A is taken.
  EXPECT_EQ(key_pool_select(pool)->key, "A");  // the oldest mark
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "all keys rate-limited, using oldest-cooldown key");

  // Exactly 60 seconds after the mark the key is free again, so the limit itself counts as cooled
  // down.
  clock.set({1'000'060, 0});
  EXPECT_EQ(key_pool_select(pool)->key, "A");  // eligible again; B still cools
  // The count has not moved, which shows that A came by the normal choice and not by the fallback.
  EXPECT_EQ(capture.events().size(), 1u);

  clock.set({-5, 0});  // a clock before the epoch: every marked key cools
  key_pool_record_success(pool, "KEL_TEST_KP_LIST[0]", 12, 40, 0);
  // The record's time is unsigned, so -5 is stored as 0 instead of wrapping to a huge value.
  EXPECT_EQ(pool.stats.at("KEL_TEST_KP_LIST[0]").stats.last_success_at, 0u);
  EXPECT_EQ(key_pool_select(pool)->key, "A");
  // The second trace shows that a success does not lift the rate limit mark: A was still cooling
  // and came by the fallback.
  EXPECT_EQ(capture.events().size(), 2u);
}

TEST(KeyPool, CountersSaturate) {
  ScopedEnv env;
  env.set("KEL_TEST_KP_PLAIN", "p");
  KeyPool pool = key_pool_from_env({"KEL_TEST_KP_PLAIN"});
  auto& record = pool.stats.at("KEL_TEST_KP_PLAIN");
  // One below the maximum, so adding 10 tokens has to stop at the maximum; plain unsigned addition
  // would wrap to 8.
  record.stats.total_input_tokens = UINT64_MAX - 1;
  record.stats.total_requests = UINT64_MAX;
  key_pool_record_success(pool, "KEL_TEST_KP_PLAIN", 1, 10, 0);
  key_pool_lease(pool, 0);
  EXPECT_EQ(record.stats.total_input_tokens, UINT64_MAX);
  EXPECT_EQ(record.stats.total_requests, UINT64_MAX);
  // The success was recorded with nothing open, so the count stayed at 0 and the lease made it 1.
  // Had it wrapped below zero, the lease could not have given 1.
  EXPECT_EQ(record.in_flight, 1u);
  key_pool_record_failure(pool, "missing", false);  // a label without record: nothing
}

TEST(KeyPool, UnsafeKeysAreRefusedByLabelOnly) {
  // Tab is the one control character here that passes; line feed, carriage return, bell and delete
  // are refused.
  const std::pair<const char*, bool> cases[] = {
      {"sk-plain", false},        {"with\ttab", false}, {"line\nfeed", true},
      {"carriage\rreturn", true}, {"bell\x07", true},   {"del\x7f", true},
  };
  for (const auto& [key, refused] : cases) {
    auto refusal = refuse_unsafe_key({key, "OPENAI_API_KEY[1]", 1});
    EXPECT_EQ(refusal.has_value(), refused) << key;
    if (refusal) {
      EXPECT_EQ(refusal->display(),
                "inference failed: API key in OPENAI_API_KEY[1] contains a control character");
    }
  }
  // The explicit length keeps the NUL and the "x" behind it in the string; built from the bare
  // literal it would end at "nul".
  EXPECT_TRUE(refuse_unsafe_key({std::string("nul\0x", 5), "K", 0}));
}

TEST(KeyPools, PickRegistersOnEveryRequestAndNamesAllVariables) {
  ScopedEnv env;
  KeyPools pools;
  const formats::ModelSchema schema = remote_model({"KEL_TEST_KP_SECOND", "KEL_TEST_KP_THIRD"});
  auto missing = pools.pick_api_key(schema, "http://127.0.0.1:9/v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "inference failed: no API keys available for endpoint http://127.0.0.1:9/v1 (checked "
            "env vars: [\"KEL_TEST_KP_MAIN\", \"KEL_TEST_KP_SECOND\", \"KEL_TEST_KP_THIRD\"])");

  env.set("KEL_TEST_KP_THIRD", "k3");  // set later: found by the next request
  auto leased = pools.pick_api_key(schema, "http://127.0.0.1:9/v1");
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->key, "k3");
  EXPECT_EQ(leased->env_var, "KEL_TEST_KP_THIRD");
  pools.record_success("http://127.0.0.1:9/v1", "KEL_TEST_KP_THIRD", 30, 7, 0);
  const formats::KeyPoolStats stats = pools.snapshot();
  // Three names are candidates, but the one that held a key is the only one with a record.
  ASSERT_EQ(stats.at("http://127.0.0.1:9/v1").size(), 1u);
  const formats::KeyStats& s = stats.at("http://127.0.0.1:9/v1")[0];
  EXPECT_EQ(s.env_var, "KEL_TEST_KP_THIRD");
  EXPECT_EQ(s.total_requests, 1u);
  EXPECT_EQ(s.successes, 1u);
  EXPECT_EQ(s.total_latency_ms, 30u);
  EXPECT_EQ(s.total_input_tokens, 7u);
}

TEST(KeyPools, TheNoKeysTextListsEveryCandidateNameEvenAnEmptyOne) {
  const struct {
    std::string main;
    std::vector<std::string> extra;
    const char* listed;
  } cases[] = {
      {"", {}, R"([""])"},
      {"", {"KEL_TEST_KP_SECOND"}, R"(["", "KEL_TEST_KP_SECOND"])"},
      {"KEL_TEST_KP_MAIN", {}, R"(["KEL_TEST_KP_MAIN"])"},
  };
  for (const auto& c : cases) {
    formats::ModelSchema schema = remote_model(c.extra);
    std::get<formats::RemoteApiSource>(schema.source).api_key_env = c.main;
    std::vector<std::string> names = c.extra;
    // The main name stands first even when it is empty, and the extra names follow in their given
    // order.
    names.insert(names.begin(), c.main);
    EXPECT_EQ(api_key_env_names(schema), names) << c.listed;
    KeyPools pools;
    auto missing = pools.pick_api_key(schema, "http://127.0.0.1:9/v1");
    ASSERT_FALSE(missing) << c.listed;
    EXPECT_EQ(missing.error().display(),
              "inference failed: no API keys available for endpoint http://127.0.0.1:9/v1 "
              "(checked env vars: " +
                  std::string(c.listed) + ")");
  }
}

TEST(KeyPool, ALeasedKeyViewsItsEntryWhichKeepsItsPlaceAsKeysAreAdded) {
  ScopedEnv env;
  env.set("KEL_TEST_KP_MAIN", "k0");
  KeyPool pool = key_pool_from_env({"KEL_TEST_KP_MAIN"});
  const std::optional<LeasedKey> leased = key_pool_select(pool);
  ASSERT_TRUE(leased);
  std::vector<KeyPool::Entry> more;
  // Two hundred more entries would make contiguous storage grow and move its elements. Comparing
  // the data pointers catches such a move, which equal text would not.
  for (int i = 0; i < 200; ++i) more.push_back({"L" + std::to_string(i), "k"});
  key_pool_add(pool, std::move(more));
  EXPECT_EQ(leased->key.data(), pool.keys[0].key.data());
  EXPECT_EQ(leased->env_var.data(), pool.keys[0].label.data());
  EXPECT_EQ(leased->key, "k0");
  EXPECT_EQ(leased->env_var, "KEL_TEST_KP_MAIN");
}

TEST(KeyPools, LocalServersNeedNoKeyAndOthersAreNotRemote) {
  KeyPools pools;
  formats::ModelSchema schema;
  schema.id = "llama3:8b";
  schema.source = formats::OllamaSource{"llama3:8b", "http://127.0.0.1:11434"};
  auto leased = pools.pick_api_key(schema, "http://127.0.0.1:11434");
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->key, "");
  EXPECT_EQ(leased->env_var, "");
  // The empty key is given without registering anything, so no pool shows up for the endpoint.
  EXPECT_TRUE(pools.snapshot().empty());
  schema.source = formats::LocalSource{};
  auto local = pools.pick_api_key(schema, "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().display(), "inference failed: model llama3:8b is not remote");
}

}  // namespace
}  // namespace kel::inference::remote
