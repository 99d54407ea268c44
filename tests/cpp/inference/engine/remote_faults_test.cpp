// The remote road against the faults of the scripted fake provider
// (tests/support/fake_provider.py), with shortened limits: a rate limit (with and without
// Retry-After), a server error, a reset or a stall in the middle of a body, a body that never ends
// and a character torn across network reads. A whole generation falls back to the next model and
// counts the failure against the failing one (its breaker, its outcome record, a rate limit against
// its key); a stream ends with its error after the events already delivered. Nothing waits past the
// limits, and every leased key is given back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/process/child_process.h"
#include "engine_home.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/generate_stream.h"
#include "inference/routing/circuit_breaker.h"

namespace kel::inference {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;

// Plays faults at the engine's whole and streamed generation and checks the text, the error and
// the bookkeeping left behind. Each test keeps one engine for its whole table and gives each row a
// fresh provider process, port and model id, so counters kept per model or per endpoint start from
// nothing in each row. The provider must be running before its model is registered, because the
// schema carries the port it printed. Two tests hand the engine a ready decision with a fallback;
// the other names its model in the request.
constexpr const char* kKeyVar = "KEL_TEST_FAULT_KEY";
// The stream test searches error texts for this value, so it has to be a string that would not
// turn up there by chance.
constexpr const char* kKey = "sk-fault-key-5d1e";

// One fake provider process answering every request with the entries of `script` (a JSON
// array, see fake_provider.py), the last one repeated.
class ScriptedProvider {
 public:
  // Writes the script, starts the fake and blocks until it has printed its port. A constructor
  // cannot use gtest's fatal assertions, so a failed start is recorded as a plain failure and
  // leaves the port at 0.
  ScriptedProvider(const std::filesystem::path& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the child is started to read it.
    std::ofstream(dir / "script.json") << script;
    process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {KEL_FAKE_PROVIDER, "--script", (dir / "script.json").string(), "--log",
                    (dir / "requests.jsonl").string()};
    // The fake's stderr reports the connections it broke on purpose.
    options.stderr_mode = process::Stdio::null;
    auto child = process::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    auto out = child_->take_stdout();
    // The lambda captures by reference, which holds because the closure lives until the end of
    // this full expression and block_on has finished the coroutine by then.
    auto line = async::block_on([&]() -> async::Task<std::string> {
      std::string text;
      char buffer[64];
      // A pipe read may return only part of the line, so reading goes on until a newline appears.
      // An error or the end of the output leaves whatever came so far.
      while (text.find('\n') == std::string::npos) {
        auto n = co_await out->read_some(buffer);
        if (!n || *n == 0) break;
        text.append(buffer, *n);
      }
      co_return text;
    }());
    // atoi stops at the newline, so "40123\n" gives 40123, and empty or non-numeric text gives 0,
    // which the next check reports.
    port_ = line.ok() ? std::atoi(line->c_str()) : 0;
    EXPECT_GT(port_, 0) << "the fake provider did not start";
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Uses one string as id and name, so either lookup finds the model. The schema carries the name
  // of the key's variable, not the key, so a Faults must be alive to have it set.
  formats::ModelSchema model(const std::string& id) const {
    formats::ModelSchema schema;
    schema.id = id;
    schema.name = id;
    schema.provider = "fault";
    schema.context_length = 32768;
    formats::RemoteApiSource api;
    api.endpoint = endpoint();
    api.api_key_env = kKeyVar;
    schema.source = api;
    return schema;
  }

 private:
  std::optional<process::Child> child_;  // dropping it kills the fake
  int port_ = 0;
};

// The idle limit is shorter than the total on purpose: silence is cut off after 400 ms, while a
// body that keeps trickling never trips it and has to be stopped by the 1500 ms limits.
remote::RemoteLimits short_limits() {
  remote::RemoteLimits limits;
  limits.connect = 2s;
  limits.idle = 400ms;
  limits.total = 1500ms;
  limits.head_deadline = 2s;
  limits.body_deadline = 1500ms;
  return limits;
}

// Far beyond every limit above, far below the fake's stalls: reaching it means a hang.
constexpr auto kHang = 6s;

// Splices `chunks` in as raw text and closes only the entry, so a caller can append sibling
// members after its array: `[...], "reset": true` makes reset a member of the same entry.
std::string whole_reply(const std::string& chunks) {
  return R"([{"status": 200, "headers": [["Content-Type", "application/json"]], "chunks": )" +
         chunks + "}]";
}

// The engine's initializer reads `home`, so `home` has to stay declared first; in reverse order
// the engine is then destroyed before its home.
struct Faults {
  EngineHome home;
  EngineHandle engine = new_inference_engine(home.config(), short_limits());
  // This body runs after the engine has been built, so the variable is set before the first
  // request but not yet during construction.
  Faults() { ::setenv(kKeyVar, kKey, 1); }
  ~Faults() { ::unsetenv(kKeyVar); }

  std::uint64_t open_leases(const std::string& endpoint) {
    return engine->remote->key_pools().open_leases(endpoint);
  }
  // Looks at the first key only, which is enough because each model here names a single key
  // variable. The entry is copied into the result before the local snapshot goes away; an endpoint
  // without a pool or without keys gives nullopt.
  std::optional<formats::KeyStats> key_stats(const std::string& endpoint) {
    auto pools = engine->remote->key_pools().snapshot();
    auto it = pools.find(endpoint);
    if (it == pools.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  // The count is copied out inside the callback, so no reference to the registry's breaker leaves
  // with_registry.
  std::uint32_t breaker_failures(const std::string& id) {
    std::uint32_t failures = 0;
    engine->router.breakers->with_registry([&](CircuitBreakerRegistry& registry) {
      failures = breaker_for_model(registry, id).consecutive_failures;
    });
    return failures;
  }
};

// A decision for the model `id` whose one fallback is `fallback`.
RoutingDecision with_fallback(const std::string& id, const std::string& fallback) {
  RoutingDecision decision;
  decision.model_id = decision.model_name = id;
  decision.reason = "fault table";
  decision.fallbacks = {fallback};
  return decision;
}

// The model stays unset where a test passes its own RoutingDecision, and is given where
// generate_stream is called without one.
formats::GenerateRequest hello(std::optional<std::string> model = std::nullopt) {
  formats::GenerateRequest request;
  request.prompt = "hello";
  request.model = std::move(model);
  request.params.max_tokens = 8;
  return request;
}

// Each row runs a faulty primary with the same healthy backup behind it, so the call itself must
// succeed in all rows; what differs is who answered and what was recorded against the primary.
TEST(RemoteFaults, AWholeGenerationFallsBackFromEveryFaultWithinTheLimits) {
  struct Row {
    const char* name;
    std::string script;
    bool falls_back;
    bool answered;  // the provider answered with a failing status
    // Both 429 rows mark the model as rate limited. Only the one with Retry-After and the
    // RESOURCE_EXHAUSTED body is also a rate limit of the key; the plain one counts as an ordinary
    // failure of the key.
    bool model_rate_limited;
    bool key_rate_limited;
  };
  const std::vector<Row> rows = {
      {"429 without Retry-After", R"([{"status": 429, "body": "slow down"}])", true, true, true,
       false},
      {"429 with Retry-After",
       R"([{"status": 429, "headers": [["Retry-After", "1"]],)"
       R"( "body": "{\"error\": {\"code\": 429, \"status\": \"RESOURCE_EXHAUSTED\"}}"}])",
       true, true, true, true},
      {"500", R"([{"status": 500, "body": "internal error"}])", true, true, false, false},
      {"reset mid-body", whole_reply(R"([{"data": "{\"choices\": [{\"mess"}], "reset": true)"),
       true, false, false, false},
      {"stall past the idle limit",
       whole_reply(R"([{"data": "{\"choices\": [{\"mess"}], "stall": 20)"), true, false, false,
       false},
      {"a body that never ends",
       whole_reply("[" +
                   [] {
                     // The first chunk opens a JSON object that is never closed, and the spaces
                     // after it are legal whitespace, so no parse error can end the read early.
                     // One space every 50 ms stays well inside the 400 ms idle limit, and 400 of
                     // them take about 20 s, so only the limit on the whole body can stop it.
                     std::string chunks = R"({"data": "{\"choices\": "})";
                     for (int i = 0; i < 400; ++i) chunks += R"(, {"data": " ", "delay": 0.05})";
                     return chunks;
                   }() +
                   "]"),
       true, false, false, false},
      // The two bytes of "é" arrive in two reads.
      {"torn UTF-8 across reads",
       whole_reply(
           R"([{"data": "{\"choices\": [{\"message\": {\"content\": \"h\u00c3"},)"
           R"( {"data": "\u00a9llo from the primary\"}}]}", "delay": 0.05}], "latin1": true)"),
       false, false, false, false},
  };
  // Declared before the providers, whose directories lie inside its home, so they are destroyed,
  // and their processes killed, before the home goes.
  Faults faults;
  // The body is JSON inside a JSON string, hence the escaped quotes. Its single entry is repeated
  // for each request, so one backup serves the whole table.
  ScriptedProvider backup(
      faults.home.home() / "backup",
      R"([{"status": 200, "body": )" + std::string(R"("{\"choices\": [{\"message\": {\"content\": )"
                                                   R"(\"backup answer\"}}]}"}])"));
  register_model_schema(faults.engine->registry, backup.model("fault/backup:latest"));

  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProvider primary(faults.home.home() / ("primary-" + std::to_string(index)), row.script);
    // The increment comes after the directory above has used the index, so directory and id carry
    // the same number: primary-0 goes with fault/primary-0:latest.
    const std::string id = "fault/primary-" + std::to_string(index++) + ":latest";
    register_model_schema(faults.engine->registry, primary.model(id));
    const RoutingDecision decision = with_fallback(id, "fault/backup:latest");
    const formats::GenerateRequest request = hello();

    const auto started = std::chrono::steady_clock::now();
    // value() unwraps only what block_on returns; the outcome is still a result that may hold the
    // generation's own error.
    auto outcome =
        async::block_on(generate_with_decision(faults.engine, request, decision, started)).value();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHang);
    ASSERT_TRUE(outcome) << outcome.error().display();
    // The torn row passes only if the bytes C3 and A9 are joined before decoding; treating each
    // read as complete text would spoil the é.
    EXPECT_EQ(outcome->text, row.falls_back ? "backup answer" : "h\u00e9llo from the primary");
    // A reset, a stall or an endless body counts on the breaker just as a failing status does,
    // although the key is not blamed for it below.
    EXPECT_EQ(faults.breaker_failures(id), row.falls_back ? 1u : 0u);
    auto stats = faults.key_stats(primary.endpoint());
    ASSERT_TRUE(stats);
    // An answer counts against the key once, as a failure or as a rate limit.
    EXPECT_EQ(stats->failures + stats->rate_limits, row.answered ? 1u : 0u);
    EXPECT_EQ(stats->rate_limits, row.key_rate_limited ? 1u : 0u);
    EXPECT_EQ(faults.engine->outcomes->tracker.rate_limited_models.contains(id),
              row.model_rate_limited);
    // A fallback leases a key at each of the two endpoints in turn, so both have to be back at
    // zero.
    EXPECT_EQ(faults.open_leases(primary.endpoint()), 0u);
    EXPECT_EQ(faults.open_leases(backup.endpoint()), 0u);
  }
}

struct Drained {
  std::string text;
  std::optional<std::string> error;
};

// Reads a stream to its end, gathering the text and the error. The receiver is passed as a
// parameter, so the coroutine's frame owns it and it is gone by the time the caller checks the
// leases.
Drained drain(StreamReceiver receiver) {
  return async::block_on([](StreamReceiver r) -> async::Task<Drained> {
           Drained d;
           // An empty item ends the loop; an error item does not, so the receiver has to close
           // after its error for this to return.
           while (auto item = co_await r.recv()) {
             if (!*item) {
               EXPECT_FALSE(d.error) << "an item after the error";
               d.error = item->error().display();
               continue;
             }
             // Other kinds of event are passed over. The dereferences go through the optional and
             // the result to the variant inside.
             if (auto* delta = std::get_if<remote::TextDelta>(&**item)) d.text += delta->text;
           }
           co_return d;
         }(std::move(receiver)))
      .value();
}

// A fault shows up as an item of the stream, not as a failed start: even the row that delivers no
// text gets a valid receiver first.
TEST(RemoteFaults, AStreamFailingPartWayEndsWithItsErrorAfterItsEvents) {
  struct Row {
    const char* name;
    std::string entry;  // the members of the script's one entry besides status and headers
    const char* text;
    bool fails;
  };
  // The backslashes are meant to survive the raw string: the text is pasted into a JSON string of
  // the script, whose decoding turns \" into quotes and \n\n into the blank line that ends a
  // server-sent event.
  const std::string part = R"(data: {\"choices\": [{\"delta\": {\"content\": \"part\"}}]}\n\n)";
  // Two rows fail without a broken connection or a stall: a [DONE] with nothing before it is an
  // error, not an empty answer, and a body far shorter than its declared 100000 bytes is an error
  // even though its one event was whole.
  const std::vector<Row> rows = {
      {"clean end", R"("chunks": [{"data": ")" + part + R"(data: [DONE]\n\n"}])", "part", false},
      {"no event at all", R"("chunks": [{"data": "data: [DONE]\n\n"}])", "", true},
      {"reset mid-stream", R"("chunks": [{"data": ")" + part + R"("}], "reset": true)", "part",
       true},
      {"stall past the idle limit", R"("chunks": [{"data": ")" + part + R"("}], "stall": 20)",
       "part", true},
      {"cut short of its length",
       R"("chunks": [{"data": ")" + part + R"("}], "declared_length": 100000)", "part", true},
      {"torn UTF-8 across reads",
       R"("chunks": [{"data": "data: {\"choices\": [{\"delta\": {\"content\": \"h\u00c3"},)"
       R"( {"data": "\u00a9\"}}]}\n\ndata: [DONE]\n\n", "delay": 0.05}], "latin1": true)",
       "h\u00e9", false},
  };
  Faults faults;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProvider provider(
        faults.home.home() / ("stream-" + std::to_string(index)),
        R"([{"status": 200, "headers": [["Content-Type", "text/event-stream"]], )" + row.entry +
            "}]");
    const std::string id = "fault/stream-" + std::to_string(index++) + ":latest";
    register_model_schema(faults.engine->registry, provider.model(id));
    const formats::GenerateRequest request = hello(id);

    // The clock covers the draining too, since a fault in the middle of the body surfaces only
    // while the events are read.
    const auto started = std::chrono::steady_clock::now();
    auto receiver = async::block_on(generate_stream(faults.engine, request)).value();
    ASSERT_TRUE(receiver) << receiver.error().display();
    Drained d = drain(std::move(*receiver));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHang);
    EXPECT_EQ(d.text, row.text);
    EXPECT_EQ(d.error.has_value(), row.fails) << d.error.value_or("");
    // An error text can reach the caller, so it must not carry the key. Rows without an error
    // search an empty string and pass.
    EXPECT_EQ(d.error.value_or("").find(kKey), std::string::npos);
    EXPECT_EQ(faults.open_leases(provider.endpoint()), 0u);
  }
}

// Counts the lines of the log that the provider was told to write. A log that does not exist yet
// cannot be opened, so the first getline fails and the count is 0.
std::size_t requests_logged(const std::filesystem::path& dir) {
  std::ifstream log(dir / "requests.jsonl");
  std::size_t lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  return lines;
}

// The dividing line is the first event handed to the caller: until then the backup can take over
// unseen, but afterwards its text would be appended to a partial answer, so the stream ends with
// the error.
TEST(RemoteFaults, AStreamFallsBackFromAFailureBeforeItsFirstEventAndNeverAfter) {
  struct Row {
    const char* name;
    std::string script;
    bool falls_back;
    const char* text;
  };
  // Only members, without braces, so that each row can add its own chunks to the same entry.
  const std::string sse = R"("status": 200, "headers": [["Content-Type", "text/event-stream"]])";
  const std::string part = R"(data: {\"choices\": [{\"delta\": {\"content\": \"part\"}}]}\n\n)";
  // The ping row sends bytes before it breaks, but a line starting with a colon is a comment in
  // server-sent events, so nothing has been delivered and falling back is still allowed.
  const std::vector<Row> rows = {
      {"500 at the start", R"([{"status": 500, "body": "internal error"}])", true, "backup"},
      {"no event at all", "[{" + sse + R"(, "chunks": [{"data": "data: [DONE]\n\n"}]}])", true,
       "backup"},
      {"reset before any event",
       "[{" + sse + R"(, "chunks": [{"data": ": ping\n\n"}], "reset": true}])", true, "backup"},
      {"reset after an event",
       "[{" + sse + R"(, "chunks": [{"data": ")" + part + R"("}], "reset": true}])", false, "part"},
  };
  Faults faults;
  // The second event has no choices and carries only the usage, 7 and 2 tokens, which the totals
  // at the end of the test are built from.
  ScriptedProvider backup(
      faults.home.home() / "stream-backup",
      "[{" + sse +
          R"(, "chunks": [{"data": "data: {\"choices\": [{\"delta\": {\"content\": \"backup\"}}]}\n\n)"
          R"(data: {\"choices\": [], \"usage\": {\"prompt_tokens\": 7, \"completion_tokens\": 2}}\n\n)"
          R"(data: [DONE]\n\n"}]}])");
  register_model_schema(faults.engine->registry, backup.model("fault/stream-backup:latest"));
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProvider primary(faults.home.home() / ("stream-primary-" + std::to_string(index)),
                             row.script);
    const std::string id = "fault/stream-primary-" + std::to_string(index++) + ":latest";
    register_model_schema(faults.engine->registry, primary.model(id));
    const RoutingDecision decision = with_fallback(id, "fault/stream-backup:latest");
    const formats::GenerateRequest request = hello();
    // The backup and its log live through all rows, so a row is judged by the growth of the count,
    // not by the count itself.
    const std::size_t asked_before = requests_logged(faults.home.home() / "stream-backup");

    auto receiver = async::block_on(generate_stream(faults.engine, request, decision)).value();
    ASSERT_TRUE(receiver) << receiver.error().display();
    Drained d = drain(std::move(*receiver));
    EXPECT_EQ(d.text, row.text);
    EXPECT_EQ(d.error.has_value(), !row.falls_back) << d.error.value_or("");
    EXPECT_EQ(requests_logged(faults.home.home() / "stream-backup") - asked_before,
              row.falls_back ? 1u : 0u);
    EXPECT_EQ(faults.breaker_failures(id), 1u);
    const formats::ModelProfile* failed = find_profile(faults.engine->outcomes->tracker, id);
    ASSERT_TRUE(failed);
    // This holds for the reset after an event as well: text already delivered does not turn a
    // broken stream into a success.
    EXPECT_EQ(failed->fail_count, 1u);
    EXPECT_EQ(failed->success_count, 0u);
    EXPECT_EQ(faults.open_leases(primary.endpoint()), 0u);
  }
  // Each fallback's success counts for the backup, with the tokens its stream reported.
  const formats::ModelProfile* answered =
      find_profile(faults.engine->outcomes->tracker, "fault/stream-backup:latest");
  ASSERT_TRUE(answered);
  // Three of the four rows fall back, so the totals are 3 x 7 = 21 and 3 x 2 = 6. Another row that
  // falls back changes all three numbers.
  EXPECT_EQ(answered->success_count, 3u);
  EXPECT_EQ(answered->fail_count, 0u);
  EXPECT_EQ(answered->total_input_tokens, 21u);
  EXPECT_EQ(answered->total_output_tokens, 6u);
  EXPECT_EQ(faults.open_leases(backup.endpoint()), 0u);
}

}  // namespace
}  // namespace kel::inference
