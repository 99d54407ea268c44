// Reader throughput: typed reading of a large proposal-shaped document, and
// generic parsing of the same text, next to CPython's json.loads on the same
// bytes. Prints MB/s (best of several runs) and the ratio.
//
//   bench_json_reader [actions]   (default 100000 actions, about 30 MB)
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json/reader.h"

namespace bench {

// The rows are the single list behind the enum, its enumerator count and its name table, so a new
// kind added here reaches all three in the same order.
#define KEL_BENCH_KINDS(ROW)      \
  ROW(tool_call, "tool_call")     \
  ROW(state_write, "state_write") \
  ROW(state_read, "state_read")   \
  ROW(assertion, "assertion")
enum class Kind { KEL_BENCH_KINDS(KEL_ENUMERATOR) };

#define KEL_BENCH_ON_FAILURES(ROW) \
  ROW(abort, "abort")              \
  ROW(retry, "retry")              \
  ROW(skip, "skip")
enum class OnFailure { KEL_BENCH_ON_FAILURES(KEL_ENUMERATOR) };

// `op` is read from the JSON key "operator", which as a C++ keyword cannot name a member.
struct Condition {
  std::string key;
  std::string op;
  std::optional<kel::json::Value> value;
  std::optional<std::string> description;
};

struct Step {
  std::string id;
  Kind type = Kind::tool_call;
  std::optional<std::string> tool;
  kel::json::Value parameters;
  std::vector<Condition> preconditions;
  std::vector<std::string> state_dependencies;
  bool idempotent = false;
  std::uint32_t max_retries = 0;
  OnFailure failure_behavior = OnFailure::abort;
  std::optional<std::uint64_t> timeout_ms;
  kel::json::Value metadata;
};

struct Plan {
  std::string id;
  std::string source;
  std::vector<Step> actions;
  kel::json::Value context;
};

}  // namespace bench

namespace kel::json {
template <>
struct EnumTraits<bench::Kind> {
  static constexpr std::string_view name = "Kind";
  // The leading 0 starts a sum to which each row of the list adds its own term.
  static constexpr std::size_t enumerators = 0 KEL_BENCH_KINDS(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_BENCH_KINDS(KEL_ENUM_NAME)});
};
template <>
struct EnumTraits<bench::OnFailure> {
  static constexpr std::string_view name = "OnFailure";
  static constexpr std::size_t enumerators = 0 KEL_BENCH_ON_FAILURES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_BENCH_ON_FAILURES(KEL_ENUM_NAME)});
};
template <>
struct RecordTraits<bench::Condition> {
  using R = bench::Condition;
  static constexpr std::string_view name = "Condition";
  // The list is a function-local static, built on the first call and handed out by reference
  // afterwards, so repeated reads do not rebuild it.
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::key>("key"), field<&R::op>("operator"),
                                      field<&R::value>("value"),
                                      field<&R::description>("description")};
    return list;
  }
};
template <>
struct RecordTraits<bench::Step> {
  using R = bench::Step;
  static constexpr std::string_view name = "Step";
  static const FieldList<R>& fields() {
    // make_document writes all of these keys for each action, so the typed run reads full records
    // and does not lean on the defaults.
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::type>("type"),
        field<&R::tool>("tool"),
        field<&R::parameters>("parameters").with_default(),
        field<&R::preconditions>("preconditions").with_default(),
        field<&R::state_dependencies>("state_dependencies").with_default(),
        field<&R::idempotent>("idempotent").with_default(),
        field<&R::max_retries>("max_retries").with_default(),
        field<&R::failure_behavior>("failure_behavior").with_default(),
        field<&R::timeout_ms>("timeout_ms").with_default(),
        field<&R::metadata>("metadata").with_default(),
    };
    return list;
  }
};
template <>
struct RecordTraits<bench::Plan> {
  using R = bench::Plan;
  static constexpr std::string_view name = "Plan";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::id>("id"), field<&R::source>("source"),
                                      field<&R::actions>("actions"),
                                      field<&R::context>("context").with_default()};
    return list;
  }
};
}  // namespace kel::json

namespace {

// The text depends only on `actions`, so runs with the same count parse identical bytes. A count
// of zero or less still gives valid JSON, with an empty "actions" array.
std::string make_document(int actions) {
  std::string text =
      R"({"id":"p-1","source":"planner","context":{"goal":"refactor the parser","budget":12.5},"actions":[)";
  const char* kinds[] = {"tool_call", "state_write", "state_read", "assertion"};
  for (int i = 0; i < actions; ++i) {
    if (i) text += ",\n";
    text +=
        R"({"id":"a)" + std::to_string(i) + R"(","type":")" + kinds[i % 4] +
        R"(","tool":"grep_files","parameters":{"pattern":"fn\\s+main","path":"src/module_)" +
        std::to_string(i) +
        R"(.rs","max_results":50,"case_sensitive":false},)"
        R"("preconditions":[{"key":"repo.ready","operator":"eq","value":true,"description":"checked out"}],)"
        R"("state_dependencies":["repo.ready","index.)" +
        std::to_string(i % 97) +
        R"("],"idempotent":true,"max_retries":3,"failure_behavior":"retry","timeout_ms":30000,)"
        R"("metadata":{"weight":0.75,"tags":["search","read-only"],"note":"caf\u00e9 \u2014 step"}})";
  }
  text += "]}";
  return text;
}

// Takes the minimum rather than the mean, because other load on the machine can only lengthen a
// run. `f` runs `runs` times, and whatever it builds and destroys inside is part of the time.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Python takes the time itself around json.loads, so interpreter start-up, reading the file and
// decoding UTF-8 are left out. The script sits inside shell double quotes and therefore uses only
// single quotes. `path` is appended unquoted and must hold no spaces or shell characters. Returns
// 0 when there is no figure.
double python_loads_seconds(const std::string& path) {
  const std::string command =
      "/usr/bin/python3 -c \"import json,time,sys\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "b=1e30\n"
      "for _ in range(5):\n"
      "  s=time.perf_counter(); json.loads(t); b=min(b,time.perf_counter()-s)\n"
      "print(b)\" " +
      path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double seconds = 0;
  // popen succeeds once the shell starts, even if the interpreter is absent; that case shows up
  // here as output without a number.
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  pclose(pipe);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int actions = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string text = make_document(actions);
  const double megabytes = static_cast<double>(text.size()) / 1e6;

  std::size_t read_actions = 0;
  // The plan is local to the lambda, so freeing it is timed along with reading it. The generic run
  // below and the Python loop likewise drop their result inside the timed span.
  const double typed = best_seconds(5, [&] {
    auto plan = kel::json::read_text<bench::Plan>(text);
    if (!plan) std::abort();
    read_actions = plan->actions.size();
  });
  const double generic = best_seconds(5, [&] {
    if (!kel::json::parse_value(text)) std::abort();
  });

  // mkstemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/kel-bench-json-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << text;
  const double python = python_loads_seconds(path);
  unlink(path);

  std::printf("document: %.1f MB, %zu actions\n", megabytes, read_actions);
  std::printf("typed records (read_text):   %8.1f MB/s\n", megabytes / typed);
  std::printf("generic value (parse_value): %8.1f MB/s\n", megabytes / generic);
  // A zero means Python gave no time; skipping both lines also avoids dividing by it. The ratio is
  // time over time, so 0.30 s against 0.10 s prints 3.00x.
  if (python > 0) {
    std::printf("CPython json.loads:          %8.1f MB/s\n", megabytes / python);
    std::printf("typed reading vs json.loads: %8.2fx\n", python / typed);
  }
  return 0;
}
