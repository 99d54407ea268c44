// Result cache: key texts, lifetimes at their boundary, collisions, sweeping,
// hit and miss counts.
#include <gtest/gtest.h>

#include <functional>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "engine/result_cache.h"

namespace kel::engine {
namespace {

using namespace std::chrono_literals;

// Exercises the result cache from key building to expiry: parameters become a canonical text, tool
// and text give a key, and results are stored and looked up under it. Cache calls return tasks,
// and run() blocks on them so that a test reads as a plain sequence. A tool needs a lifetime from
// set_ttl before put keeps its results, and tests age entries by advancing the manual clock they
// share with the cache. One test plugs in a colliding key function to show that the parameter text
// is compared too.
json::Value parse(std::string_view text) {
  return json::parse_value(text).value();
}

// ASSERT_TRUE leaves by a bare return, which compiles for void tasks alone, so tasks with a value
// take the EXPECT_TRUE branch.
template <class T>
T run(async::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    ASSERT_TRUE(async::block_on(std::move(task)).ok());
  } else {
    auto r = async::block_on(std::move(task));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
}

TEST(CacheKeys, CanonicalTextIgnoresMemberOrderButNotNumberKinds) {
  // Members are sorted at both depths, while array order, 2.0 and the escaped newline stay as they
  // were.
  EXPECT_EQ(canonical_parameter_text(parse(R"({"b":{"y":1,"x":[2.0,"\n"]},"a":null})")),
            R"({"a":null,"b":{"x":[2.0,"\n"],"y":1}})");
  EXPECT_NE(result_cache_key("t", parse(R"({"n":1})")),
            result_cache_key("t", parse(R"({"n":1.0})")));
  EXPECT_EQ(result_cache_key("t", parse(R"({"a":1,"b":2})")),
            result_cache_key("t", parse(R"({"b":2,"a":1})")));
  EXPECT_NE(result_cache_key("t", parse("{}")), result_cache_key("u", parse("{}")));
  const std::string key = result_cache_key("read_file", parse(R"({"path":"a.txt"})"));
  ASSERT_TRUE(key.starts_with("read_file:"));
  // The prefix read_file: is 10 characters long; the rest is a hexadecimal number of at most 64
  // bits without zero padding.
  const std::string hex = key.substr(10);
  EXPECT_LE(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex.front(), '0');
}

TEST(CacheKeys, ActionKeys) {
  ir::Action read_file;
  read_file.tool = "read_file";
  read_file.parameters["path"] = "a.txt";
  EXPECT_EQ(action_cache_key(read_file), R"("tool_call":read_file:{"path":"a.txt"})");
  ir::Action state_read;
  state_read.type = ir::ActionType::state_read;
  state_read.parameters["key"] = "x";
  EXPECT_EQ(action_cache_key(state_read), R"("state_read"::{"key":"x"})");
}

TEST(CacheEntryExpiry, ValidUpToItsLifetimeExactly) {
  const MonotonicTime t0{std::chrono::seconds(100)};
  CacheEntry entry{1, "{}", t0, 10};
  EXPECT_FALSE(cache_entry_is_expired(entry, t0 - 5s));
  EXPECT_FALSE(cache_entry_is_expired(entry, t0 + 10s));
  EXPECT_TRUE(cache_entry_is_expired(entry, t0 + 10s + 1ns));
  // This many seconds would overflow a 64-bit nanosecond count, yet the entry has to stay valid at
  // the latest possible time.
  CacheEntry forever{1, "{}", t0, UINT64_MAX};
  EXPECT_FALSE(cache_entry_is_expired(forever, MonotonicTime::max()));
}

class ResultCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
  // Members are initialised in declaration order, so the clock has to stay above the cache built
  // from it.
  ResultCache cache{clock};
  std::optional<json::Value> get(const char* tool, const char* params) {
    return run(cache.get(tool, parse(params)));
  }
  void put(const char* tool, const char* params, json::Value out) {
    run(cache.put(tool, parse(params), out));
  }
};

TEST_F(ResultCacheTest, ToolWithoutLifetimeIsNeverCached) {
  put("plain", "{}", 1);
  EXPECT_EQ(get("plain", "{}"), std::nullopt);
  EXPECT_EQ(run(cache.entry_count()), 0u);
}

TEST_F(ResultCacheTest, HitUntilTheLifetimeThenRemoved) {
  run(cache.set_ttl("calc", 10));
  put("calc", R"({"e":"1+1","z":0})", 2);
  clock->advance(10s);
  // The age is exactly 10 s, still valid, and the swapped members lead to the same entry.
  EXPECT_EQ(get("calc", R"({"z":0,"e":"1+1"})"), json::Value(2));
  clock->advance(1ns);
  EXPECT_EQ(get("calc", R"({"e":"1+1","z":0})"), std::nullopt);
  EXPECT_EQ(run(cache.entry_count()), 0u);
}

TEST_F(ResultCacheTest, EntriesKeepTheLifetimeTheyWereStoredWith) {
  run(cache.set_ttl("t", 100));
  put("t", R"({"a":1})", "old");
  // The new lifetime applies to later puts; the first entry keeps its 100 s and outlives the 2 s
  // step.
  run(cache.set_ttl("t", 1));
  put("t", R"({"a":2})", "new");
  clock->advance(2s);
  EXPECT_EQ(get("t", R"({"a":1})"), json::Value("old"));
  EXPECT_EQ(get("t", R"({"a":2})"), std::nullopt);
}

TEST_F(ResultCacheTest, StoringSweepsExpiredEntries) {
  // A lifetime of 0 holds for the instant of storing, so 1 ms later the five short entries are
  // expired.
  run(cache.set_ttl("short", 0));
  run(cache.set_ttl("long", 3600));
  for (int i = 0; i < 5; ++i) put("short", ("{\"i\":" + std::to_string(i) + "}").c_str(), i);
  put("long", "{}", "kept");
  clock->advance(1ms);
  put("long", R"({"other":true})", "kept too");
  // None of the short entries was looked up, so it is storing that dropped them: 7 stored, 2 left.
  EXPECT_EQ(run(cache.entry_count()), 2u);
  EXPECT_EQ(get("long", "{}"), json::Value("kept"));
}

TEST_F(ResultCacheTest, LookupsOfCachedToolsCountHitsAndMisses) {
  run(cache.set_ttl("calc", 10));
  // The totals are cumulative and the steps share one cache, so their order matters.
  const struct {
    const char* what;
    std::function<void()> step;
    std::uint64_t hits, misses;
  } steps[] = {
      {"a tool without lifetime counts nothing", [&] { get("plain", "{}"); }, 0, 0},
      {"no entry is a miss", [&] { get("calc", "{}"); }, 0, 1},
      {"storing counts nothing", [&] { put("calc", "{}", 2); }, 0, 1},
      {"a valid entry is a hit", [&] { get("calc", "{}"); }, 1, 1},
      {"another hit", [&] { get("calc", "{}"); }, 2, 1},
      {"an expired entry is a miss",
       [&] {
         clock->advance(11s);
         get("calc", "{}");
       },
       2, 2},
  };
  for (const auto& s : steps) {
    s.step();
    EXPECT_EQ(cache.hit_count(), s.hits) << s.what;
    EXPECT_EQ(cache.miss_count(), s.misses) << s.what;
  }
}

std::string same_key_for_all(std::string_view tool, std::string_view) {
  return std::string(tool) + ":0";
}

TEST(ResultCacheCollision, HitComparesTheStoredParameterText) {
  auto clock = std::make_shared<ManualMonotonicClock>();
  ResultCache cache(clock, &same_key_for_all);
  run(cache.set_ttl("t", 60));
  run(cache.put("t", parse(R"({"a":1})"), "for a"));
  // Both texts map to t:0; the stored text differs, so the lookup misses but leaves the entry in
  // place.
  EXPECT_EQ(run(cache.get("t", parse(R"({"b":2})"))), std::nullopt);
  EXPECT_EQ(cache.miss_count(), 1u) << "a collision is a miss";
  EXPECT_EQ(run(cache.get("t", parse(R"({"a":1})"))), json::Value("for a"));
  run(cache.put("t", parse(R"({"b":2})"), "for b"));  // replaces the colliding entry
  EXPECT_EQ(run(cache.get("t", parse(R"({"a":1})"))), std::nullopt);
  EXPECT_EQ(run(cache.get("t", parse(R"({"b":2})"))), json::Value("for b"));
}

}  // namespace
}  // namespace kel::engine
