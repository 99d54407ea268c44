// Model downloads against the fake Hub in a private HOME: the built-in GGUF
// models, the registry's pull of GGUF and MLX models, the hub cache, the
// events, and the mends (cut transfers, token scope, names that would become
// paths, MLX pulls that resume).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/async/async.h"
#include "core/http/secret_forms.h"
#include "core/trace.h"
#include "fake_hub.h"
#include "inference/hub/fetch_hub_file.h"
#include "inference/hub/hub_client.h"
#include "inference/registry/local_model_files.h"
#include "inference/registry/model_pull.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::SandboxHome;

// Forty hex digits, the form of a Git commit id. The cache test expects refs/main to hold exactly
// this text and the snapshot directory to bear it as its name, so it has to equal the commit the
// fake reports.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kWeights(4096, 'w');  // above the fake's 1 KiB: served through the CDN
const std::string kTokenizer = "{\"model\": \"tokenizer\"}";

// A file that cannot be opened reads as an empty string, because the iterators of a failed stream
// are at the end at once. Comparing with non-empty content therefore also shows that the file
// exists, while comparing with "" does not.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Folds two layers of result into one: the outer one says whether the event loop ran the task, the
// inner one is the download's own answer. An outer failure gets the prefix "runtime: ", so the
// tests that compare exact error texts cannot mistake it for a refusal by the code under test.
// Tests that call block_on themselves check both layers in turn.
PathResult run(async::Task<PathResult> task) {
  auto r = async::block_on(std::move(task));
  if (!r) return Err(InferenceError::inference("runtime: " + r.error()));
  return std::move(*r);
}

// The part of a trace event that the tests compare. The level is dropped because download_events
// has already filtered on it.
struct Event {
  std::string target;
  std::string message;
  std::vector<core::TraceField> fields;
  // Memberwise equality, so the fields have to match in order as well as in name and value.
  bool operator==(const Event&) const = default;
};

// The info events of the model download, in order.
std::vector<Event> download_events(const core::TraceCapture& capture) {
  std::vector<Event> out;
  // The level and the target prefix keep out what other parts of the program trace, so that tests
  // can compare the whole list exactly. The capture is only read, and a test may call this more
  // than once.
  for (const auto& e : capture.events())
    if (e.level == core::TraceLevel::info && e.target.starts_with("kel_inference::"))
      out.push_back({e.target, e.message, e.fields});
  return out;
}

// Puts the text in the string alternative of the field's variant. A field traced with another
// type, such as a number, would not compare equal to it.
core::TraceField field(std::string name, std::string value) {
  return {std::move(name), core::TraceField::Value(std::move(value))};
}

// The two events of fetching both files of "Qwen3-0.6B".
std::vector<Event> qwen_download_events(const std::string& target) {
  // The weights come from the GGUF repository and the tokenizer from the base repository, hence
  // the two repo values. The target depends on the entry point: kel_inference::models through
  // ensure_local_model_files, kel_inference::registry through pull_model.
  return {{target,
           "downloading model weights",
           {field("model", "Qwen3-0.6B"), field("repo", "Qwen/Qwen3-0.6B-GGUF")}},
          {target,
           "downloading tokenizer",
           {field("model", "Qwen3-0.6B"), field("repo", "Qwen/Qwen3-0.6B")}}};
}

// An MLX repository with one weights file.
void add_mlx_repo(FakeHub& hub, const std::string& repo) {
  // There is no tokenizer_config.json here and no weights index. A pull still asks for the first
  // and has to accept the 404, which makes this the smallest repository an MLX pull can complete
  // from.
  hub.add(repo, "tokenizer.json", kTokenizer);
  hub.add(repo, "model.safetensors", kWeights);
  hub.add(repo, "config.json", "{}");
}

// Fetching both files costs three requests: the 4096-byte weights are asked for at the hub port
// and then read from the CDN port, while the 22-byte tokenizer comes from the hub port directly.
void add_qwen(FakeHub& hub) {
  hub.add("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", kWeights);
  hub.add("Qwen/Qwen3-0.6B", "tokenizer.json", kTokenizer);
}

// Goes through the three places a model can come from, in the order of a first use: the network,
// then the model directory, then the hub cache once that directory is deleted. The request count
// stays at 3 after the first call, which is how the later two are told from a new download.
TEST(ModelDownload, BuiltInModelFillsItsDirectoryOnceAndKeepsTheHubCache) {
  SandboxHome home;
  FakeHub hub(home);
  add_qwen(hub);
  const auto manager = new_local_model_manager(home.models_dir());
  core::ScopedTraceCapture capture;
  auto dir = run(ensure_local_model_files(manager, "QWEN3-0.6B"));
  ASSERT_TRUE(dir.ok()) << dir.error().display();
  // The key was given in capitals, yet the directory takes the registered spelling. Keys in
  // different letter cases thus share one directory.
  EXPECT_EQ(*dir, home.models_dir() / "Qwen3-0.6B");
  EXPECT_EQ(read(*dir / "model.gguf"), kWeights);
  EXPECT_EQ(read(*dir / "tokenizer.json"), kTokenizer);
  EXPECT_EQ(download_events(capture), qwen_download_events("kel_inference::models"));

  // The cache turns the repository id into a single directory name, with "models--" in front and
  // "--" in place of the slash.
  const fs::path repo = home.path() / ".cache/huggingface/hub/models--Qwen--Qwen3-0.6B-GGUF";
  // An exact comparison: the ref file holds the commit alone, without a newline.
  EXPECT_EQ(read(repo / "refs/main"), kCommit);
  // The snapshot entry has to be a link rather than a second copy. Reading through it on the next
  // line shows that its target is there.
  EXPECT_TRUE(fs::is_symlink(repo / "snapshots" / kCommit / "Qwen3-0.6B-Q8_0.gguf"));
  EXPECT_EQ(read(repo / "snapshots" / kCommit / "Qwen3-0.6B-Q8_0.gguf"), kWeights);
  const auto weights_requests = hub.requests();
  // In order: weights at the hub, weights at the CDN, tokenizer at the hub. The assertion has to
  // stop the test on another count, since the next line indexes the list.
  ASSERT_EQ(weights_requests.size(), 3u) << "weights through the CDN, the tokenizer directly";
  EXPECT_EQ(weights_requests[1].port, "cdn");

  // A second call makes no request; with the model directory gone, the hub
  // cache still answers without one.
  ASSERT_TRUE(run(ensure_local_model_files(manager, "qwen3-0.6b")).ok());
  // Removes the copy under the models directory but leaves the cache under .cache/huggingface, so
  // the next call can refill the directory only from there or from the network.
  fs::remove_all(*dir);
  ASSERT_TRUE(run(ensure_local_model_files(manager, "Qwen3-0.6B")).ok());
  EXPECT_EQ(read(*dir / "model.gguf"), kWeights);
  EXPECT_EQ(hub.requests().size(), 3u);
}

TEST(ModelDownload, OnlyTheMissingFileIsFetched) {
  SandboxHome home;
  FakeHub hub(home);
  add_qwen(hub);
  // Presence decides, not size: a zero-byte model.gguf is taken as the weights, and the pull
  // neither asks for them nor writes over the file.
  SandboxHome::write(home.models_dir() / "Qwen3-0.6B" / "model.gguf", "");  // empty counts
  const auto manager = new_local_model_manager(home.models_dir());
  core::ScopedTraceCapture capture;
  ASSERT_TRUE(run(ensure_local_model_files(manager, "Qwen3-0.6B")).ok());
  EXPECT_EQ(hub.hub_paths(),
            std::vector<std::string>{"/Qwen/Qwen3-0.6B/resolve/main/tokenizer.json"});
  // One event and not two: the "downloading model weights" event belongs to an actual fetch and is
  // left out when the file is already there.
  ASSERT_EQ(download_events(capture).size(), 1u);
  EXPECT_EQ(download_events(capture)[0].message, "downloading tokenizer");
  EXPECT_EQ(read(home.models_dir() / "Qwen3-0.6B" / "model.gguf"), "");
}

// Covers failures on both sides of the network: the server's 404 answers, and names that are
// turned down with an error of their own. The exact texts matter because each one shows which step
// refused.
TEST(ModelDownload, FailuresAndRefusals) {
  SandboxHome home;
  FakeHub hub(home);
  hub.add("Qwen/Qwen3-0.6B", "tokenizer.json", kTokenizer);  // the weights are missing
  const auto manager = new_local_model_manager(home.models_dir());
  // The weights are fetched before the tokenizer. Their repository was not added to the fake, so
  // the 404 comes back as RepoNotFound and the pull stops there, although the tokenizer could have
  // been served.
  auto failed = run(ensure_local_model_files(manager, "Qwen3-0.6B"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "model download failed: Qwen3-0.6B-Q8_0.gguf: 404 Not Found (RepoNotFound)");
  EXPECT_EQ(hub.hub_paths().size(), 1u) << "no tokenizer fetch after the weights failed";

  // A name in the style of the built-in ones that the manager does not hold. It gives "model not
  // found", without the "model download failed" prefix of a failed transfer.
  auto unknown = run(ensure_local_model_files(manager, "Qwen3-Reranker-0.6B"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "model not found: Qwen3-Reranker-0.6B");

  const auto registry = load_unified_registry(home.models_dir());
  struct Case {
    std::string name;
    std::string error;
  };
  // The first name is resolved, as the full id in the error shows, and is then refused because the
  // entry is not local. The second does not resolve at all and is quoted as it was given.
  const Case cases[] = {
      {"claude-opus-4-6", "inference failed: model anthropic/claude-opus-4-6:latest is not local"},
      {"no-such-model", "model not found: no-such-model"},
  };
  for (const auto& c : cases) {
    auto r = run(pull_model(registry, c.name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }

  struct Fetch {
    std::string repo;
    std::string path;
    std::string error;
  };
  // The first four rows are refused for their form: a repository id needs an owner and a name and
  // may not contain "..", and a file path has to be relative and stay inside the repository. The
  // last row is well formed and gets the server's answer, EntryNotFound rather than RepoNotFound,
  // because that repository exists and only the file does not.
  const Fetch fetches[] = {
      {"Qwen/../etc", "x", "model download failed: x: invalid repository id Qwen/../etc"},
      {"Qwen", "x", "model download failed: x: invalid repository id Qwen"},
      {"Qwen/Qwen3-0.6B", "../x", "model download failed: ../x: invalid file path ../x"},
      {"Qwen/Qwen3-0.6B", "/etc/passwd",
       "model download failed: /etc/passwd: invalid file path /etc/passwd"},
      {"Qwen/Qwen3-0.6B", "missing.json",
       "model download failed: missing.json: 404 Not Found (EntryNotFound)"},
  };
  for (const auto& f : fetches) {
    auto r = async::block_on(fetch_hub_file(f.repo, f.path, home.path() / "out"));
    // The task itself has to finish normally. The refusal is a value in the inner result, checked
    // on the next line.
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().display(), f.error);
  }
}

// A full id in lower case and a bare name in capitals lead to the same entry and the same
// directory.
TEST(ModelDownload, PullByNameOrIdLandsInTheNamedDirectory) {
  SandboxHome home;
  FakeHub hub(home);
  add_qwen(hub);
  const auto registry = load_unified_registry(home.models_dir());
  core::ScopedTraceCapture capture;
  for (const std::string key : {"qwen/qwen3-0.6b:q8_0", "QWEN3-0.6B"}) {
    auto dir = run(pull_model(registry, key));
    ASSERT_TRUE(dir.ok()) << dir.error().display();
    EXPECT_EQ(*dir, home.models_dir() / "Qwen3-0.6B");
  }
  // Two pulls but only one pair of events: the second key finds the files that the first one
  // fetched.
  EXPECT_EQ(download_events(capture), qwen_download_events("kel_inference::registry"));
}

// Each kind gets its own home and server. With a shared home, the second round would find the
// files completed by the first and would not meet the broken transfer at all.
TEST(ModelDownload, CutOrResetBodyLeavesNoFileAndTheNextPullCompletes) {
  for (const std::string kind : {"cut", "reset"}) {
    SandboxHome home;
    // The fault is keyed by repository and file joined with a slash. "times": 1 spends it on the
    // first transfer, so the retry further down is served whole.
    FakeHub hub(home, "{\"faults\": {\"Qwen/Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf\": {\"kind\": \"" +
                          kind + "\", \"times\": 1}}}");
    add_qwen(hub);
    const auto manager = new_local_model_manager(home.models_dir());
    auto failed = run(ensure_local_model_files(manager, "Qwen3-0.6B"));
    ASSERT_FALSE(failed.ok()) << kind;
    // Only the start is compared, because the rest of the text depends on how the connection
    // broke, and that differs between the two kinds.
    EXPECT_TRUE(
        failed.error().display().starts_with("model download failed: Qwen3-0.6B-Q8_0.gguf: "))
        << failed.error().display();
    const fs::path dir = home.models_dir() / "Qwen3-0.6B";
    // The final name may appear only once the content is complete. Since an existing model.gguf
    // counts whatever its size, a partial one would be taken for the weights by the next call.
    EXPECT_FALSE(fs::exists(dir / "model.gguf"));
    const fs::path blobs =
        home.path() / ".cache/huggingface/hub/models--Qwen--Qwen3-0.6B-GGUF/blobs";
    // Both states are accepted: the directory was not made yet, or it was made and then cleared of
    // the broken transfer.
    EXPECT_TRUE(!fs::exists(blobs) || fs::is_empty(blobs)) << "no partial blob is left";
    // Uses the same manager and home as the failed call, so whatever that call left behind would
    // be met here.
    auto again = run(ensure_local_model_files(manager, "Qwen3-0.6B"));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(read(dir / "model.gguf"), kWeights);
  }
}

TEST(ModelDownload, StalledBodyEndsAtTheIdleLimit) {
  SandboxHome home;
  FakeHub hub(home, R"({"faults": {"o/r/big.bin": {"kind": "stall", "times": 1}}})");
  hub.add("o/r", "big.bin", kWeights);
  // Read after FakeHub is constructed, since its constructor sets KEL_HF_ENDPOINT. Settings taken
  // earlier would not point at the fake.
  auto settings = hub::default_hub_settings();
  ASSERT_TRUE(settings.ok());
  // A short limit keeps the test quick. It bounds the silence between pieces of the body, unlike
  // head_limit, which has a test of its own further down.
  settings->idle_limit = std::chrono::milliseconds(300);
  auto r = async::block_on(hub::hub_get_file(*settings, "o/r", "big.bin"));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  // Only the end of the text is compared. It differs from the "request timed out" of the head
  // limit, so the two limits can be told apart.
  EXPECT_TRUE(r->error().ends_with(": timed out waiting for data")) << r->error();
}

TEST(ModelDownload, ContentIsCheckedAgainstALargeFilesEtag) {
  SandboxHome home;
  // Sixty-four hex digits have the form of a SHA-256, so this ETag is accepted as a checksum and
  // fails only when the content is compared with it. "not-hex" below is already refused for its
  // form.
  const std::string wrong(64, 'a');
  FakeHub hub(home, R"({"etag": {"o/r/big.bin": ")" + wrong + R"(", "o/r/odd.json": "not-hex"}})");
  hub.add("o/r", "big.bin", kWeights);
  hub.add("o/r", "odd.json", "{}");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"big.bin",
       "model download failed: big.bin: checksum mismatch: the content's SHA-256 is not " + wrong},
      {"odd.json", "model download failed: odd.json: the Hub sent no usable ETag"},
  };
  // The destination is a path directly under the home, so the last check of each round can show
  // that refused content was not left there.
  for (const auto& c : cases) {
    auto r = async::block_on(fetch_hub_file("o/r", c.path, home.path() / c.path));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().display(), c.error);
    EXPECT_FALSE(fs::exists(home.path() / c.path));
  }
}

// Follows the token on two ways out of the process: the authorization header of each request, and
// the text fields of the trace events.
TEST(ModelDownload, TokenReachesOnlyTheHubPort) {
  SandboxHome home;
  // The "+" and "/" change under percent-encoding while the letters do not. The search at the end
  // therefore looks for "SeCrEt", which would be found in the plain and in the percent-encoded
  // form.
  const std::string token = "hf_SeCrEt+token/42";
  // The first repository wants the token stored in this home, the second a different one. Both get
  // the same header, so one download succeeds and the other is answered with 401.
  FakeHub hub(home, R"({"gated": {"Qwen/Qwen3-0.6B-GGUF": ")" + token +
                        R"(", "gated/other": "another-token"}})");
  add_qwen(hub);
  hub.add("gated/other", "file.json", "{}");
  // Written with a newline at the end, which is not part of the token. The redirect test writes
  // its token file without one.
  SandboxHome::write(home.path() / ".cache/huggingface/token", token + "\n");
  core::ScopedTraceCapture capture;
  const auto manager = new_local_model_manager(home.models_dir());
  ASSERT_TRUE(run(ensure_local_model_files(manager, "Qwen3-0.6B")).ok());
  auto refused = async::block_on(fetch_hub_file("gated/other", "file.json", home.path() / "f"));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().display(),
            "model download failed: file.json: 401 Unauthorized (GatedRepo)");
  // An equality rather than an implication: each hub request has to carry the header, the refused
  // one included, and a CDN request must not.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.authorization, r.port == "hub") << r.path;
  for (const auto& e : capture.events())
    for (const auto& f : e.fields)
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find("SeCrEt"), std::string::npos) << *text;
      }
}

TEST(ModelDownload, AnEchoingHubNeverGetsTheTokenIntoAnError) {
  SandboxHome home;
  // Contains "+", "/" and "=", which encoders commonly rewrite, so an encoded copy of the token
  // would differ from the plain one.
  const std::string token = "hf_EcHo+token/42==";
  // This repository answers with the authorization it was sent. The server's words become part of
  // the error text, which is how a token could end up in it.
  FakeHub hub(home, R"({"echo": ["echo/repo"]})");
  hub.add("echo/repo", "m.gguf", "x");
  SandboxHome::write(home.path() / ".cache/huggingface/token", token + "\n");
  auto refused = async::block_on(fetch_hub_file("echo/repo", "m.gguf", home.path() / "f"));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  const std::string text = refused->error().display();
  // "Bearer" stays readable and only the value after it is replaced. The prefix ends inside the
  // parenthesis because the fake's answer goes on after that point.
  EXPECT_TRUE(
      text.starts_with("model download failed: m.gguf: 401 Unauthorized (Bearer [REDACTED] "))
      << text;
  // The prefix check covers one place. This one searches the whole text for the token in any form
  // that leaked_form knows.
  EXPECT_EQ(http::testing::leaked_form(text, token), "") << text;
}

TEST(ModelDownload, AHeadThatNeverEndsIsGivenUpAtTheHeadLimit) {
  using namespace std::chrono_literals;
  SandboxHome home;
  // The response head arrives a little at a time, so data keeps coming and a limit on silence
  // would not end the request. The limit set below covers the head as a whole.
  FakeHub hub(home, R"({"trickle": {"slow/repo": 0.05}})");
  hub.add("slow/repo", "m.gguf", "x");
  auto settings = hub::default_hub_settings();
  ASSERT_TRUE(settings.ok()) << settings.error();
  settings->head_limit = 300ms;
  auto got = async::block_on(hub::hub_get_file(*settings, "slow/repo", "m.gguf"));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  // The expected URL is built from the endpoint, because the port is known only once the fake has
  // printed it.
  EXPECT_EQ(got->error(),
            "GET " + hub.endpoint() + "/slow/repo/resolve/main/m.gguf: request timed out");
}

// Two redirects: one to a path on the same server, which is followed with the token, and one to an
// ftp URL, which is refused.
TEST(ModelDownload, RedirectsAreFollowedOnlyToHttp) {
  SandboxHome home;
  // The new name is gated, so the redirected request succeeds only if the token goes along with
  // it.
  FakeHub hub(home, R"({"gated": {"new/name": "tok"},
                        "redirects": {"old/name": "/new/name/resolve/main/",
                                      "odd/name": "ftp://127.0.0.1/x/"}})");
  hub.add("new/name", "file.json", "moved");
  // "stale" is what a server that ignored the redirect would deliver. Reading "moved" below shows
  // that the content came from the new name.
  hub.add("old/name", "file.json", "stale");
  hub.add("odd/name", "file.json", "unreachable");
  SandboxHome::write(home.path() / ".cache/huggingface/token", "tok");
  auto moved = async::block_on(fetch_hub_file("old/name", "file.json", home.path() / "moved"));
  // The message is evaluated only on failure, and it reads the inner error only when the outer
  // result holds one.
  ASSERT_TRUE(moved.ok() && moved->ok()) << (moved.ok() ? moved->error().display() : "");
  EXPECT_EQ(read(home.path() / "moved"), "moved");
  const std::vector<std::string> paths = {"/old/name/resolve/main/file.json",
                                          "/new/name/resolve/main/file.json"};
  EXPECT_EQ(hub.hub_paths(), paths);
  // Runs before the ftp case, so it covers just the two requests compared above.
  for (const auto& r : hub.requests()) EXPECT_TRUE(r.authorization) << "same host: " << r.path;

  auto odd = async::block_on(fetch_hub_file("odd/name", "file.json", home.path() / "odd"));
  ASSERT_TRUE(odd.ok());
  ASSERT_FALSE(odd->ok());
  EXPECT_EQ(odd->error().display(),
            "model download failed: file.json: redirect to an unsupported URL");
}

// Makes a registry entry for a repository on the fake. It is only returned: the caller has to
// store it in registry.entries under its id before a pull can find it. Without a weight_file the
// pull looks for model.safetensors and then for an index; with one, it asks for that file.
formats::ModelSchema mlx_entry(const UnifiedRegistry& registry, std::string name, std::string repo,
                               std::optional<std::string> weight_file = std::nullopt) {
  // Starts from a built-in MLX entry so that the fields not set here hold valid values. The lookup
  // is dereferenced unchecked, so this id has to stay in the registry.
  formats::ModelSchema schema = *get_model_by_id(registry, "mlx/qwen3-embedding-0.6b:mxfp8");
  // Has to come before the next line, which moves the name away.
  schema.id = "test/" + name;
  schema.name = std::move(name);
  schema.source = formats::MlxSource{std::move(repo), std::move(weight_file)};
  return schema;
}

// Three shapes of repository in one registry: a single weights file, an index naming shards, and
// an index that does not parse. They are pulled in this order because the later checks count on
// the requests and events of the earlier pulls.
TEST(ModelDownload, MlxWeightsWholeOrSharded) {
  SandboxHome home;
  FakeHub hub(home);
  add_mlx_repo(hub, "m/whole");
  hub.add("m/sharded", "tokenizer.json", kTokenizer);
  hub.add("m/sharded", "tokenizer_config.json", "{}");
  hub.add("m/sharded", "config.json", "{}");
  // "s1.safetensors" is listed under two tensors and is fetched once. The two names that would
  // lead out of the model directory are skipped: they appear in no request, and the pull still
  // succeeds.
  hub.add("m/sharded", "model.safetensors.index.json",
          R"({"weight_map": {"a": "s1.safetensors", "b": "s1.safetensors", "c": "s2.safetensors",
              "d": "../escape.safetensors", "e": "/abs.safetensors"}})");
  hub.add("m/sharded", "s1.safetensors", "one");
  hub.add("m/sharded", "s2.safetensors", "two");
  hub.add("m/bad-index", "tokenizer.json", kTokenizer);
  // Without a model.safetensors the pull turns to the index, and this one makes it fail after the
  // index has been stored.
  hub.add("m/bad-index", "model.safetensors.index.json", "{not json");
  auto registry = load_unified_registry(home.models_dir());
  for (auto schema :
       {mlx_entry(registry, "Whole", "m/whole"), mlx_entry(registry, "Sharded", "m/sharded"),
        mlx_entry(registry, "BadIndex", "m/bad-index")})
    registry.entries[schema.id] = schema;
  core::ScopedTraceCapture capture;

  auto whole = run(pull_model(registry, "Whole"));
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  // The 404 for tokenizer_config.json does not stop the pull. Because model.safetensors was found,
  // no index is asked for.
  const std::vector<std::string> whole_paths = {
      "/m/whole/resolve/main/tokenizer.json", "/m/whole/resolve/main/tokenizer_config.json",
      "/m/whole/resolve/main/model.safetensors", "/m/whole/resolve/main/config.json"};
  EXPECT_EQ(hub.hub_paths(), whole_paths) << "config.json last, no index";

  auto sharded = run(pull_model(registry, "Sharded"));
  ASSERT_TRUE(sharded.ok()) << sharded.error().display();
  EXPECT_EQ(read(*sharded / "s1.safetensors"), "one");
  EXPECT_EQ(read(*sharded / "s2.safetensors"), "two");
  const auto all = hub.hub_paths();
  // hub_paths reads the whole log again, so the four requests of the first pull are skipped here.
  const std::vector<std::string> sharded_paths(all.begin() + 4, all.end());
  // The request for model.safetensors gets a 404, and that is what leads to the index. The shards
  // follow, each once, and config.json is still last.
  const std::vector<std::string> expected_sharded = {
      "/m/sharded/resolve/main/tokenizer.json",
      "/m/sharded/resolve/main/tokenizer_config.json",
      "/m/sharded/resolve/main/model.safetensors",
      "/m/sharded/resolve/main/model.safetensors.index.json",
      "/m/sharded/resolve/main/s1.safetensors",
      "/m/sharded/resolve/main/s2.safetensors",
      "/m/sharded/resolve/main/config.json"};
  EXPECT_EQ(sharded_paths, expected_sharded);

  auto bad = run(pull_model(registry, "BadIndex"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("inference failed: parse index: "))
      << bad.error().display();
  // The index stays on disk although it could not be parsed, but config.json was not reached. As
  // config.json is fetched last, its absence tells that the pull did not finish.
  EXPECT_TRUE(fs::exists(home.models_dir() / "BadIndex" / "model.safetensors.index.json"));
  EXPECT_FALSE(fs::exists(home.models_dir() / "BadIndex" / "config.json"));

  const auto events = download_events(capture);
  const std::vector<Event> expected_first = {
      {"kel_inference::registry",
       "downloading MLX model",
       {field("model", "Whole"), field("repo", "m/whole")}},
      {"kel_inference::registry",
       "downloading MLX model",
       {field("model", "Sharded"), field("repo", "m/sharded")}},
      {"kel_inference::registry", "downloading weight shard", {field("file", "s1.safetensors")}},
      {"kel_inference::registry", "downloading weight shard", {field("file", "s2.safetensors")}},
  };
  // Guards the range below, which needs four events. Whatever the BadIndex pull traces comes later
  // and is not compared.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 4), expected_first);
}

// Follows one model through three pulls: cut off in the weights, resumed, and then answered from
// its directory.
TEST(ModelDownload, FailedMlxPullLeavesNoConfigAndIsFinishedNextTime) {
  SandboxHome home;
  FakeHub hub(home, R"({"faults": {"m/x/model.safetensors": {"kind": "cut", "times": 1}}})");
  add_mlx_repo(hub, "m/x");
  auto registry = load_unified_registry(home.models_dir());
  // Naming the weights file in the entry makes the pull ask for exactly that file.
  auto schema = mlx_entry(registry, "X", "m/x", "model.safetensors");
  registry.entries[schema.id] = schema;
  auto failed = run(pull_model(registry, "X"));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(home.models_dir() / "X" / "config.json"));
  // The log cannot be reset, so its length marks where the second pull begins.
  const auto before = hub.hub_paths().size();
  core::ScopedTraceCapture capture;
  auto done = run(pull_model(registry, "X"));
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(read(*done / "model.safetensors"), kWeights);
  const auto all = hub.hub_paths();
  const std::vector<std::string> resumed(all.begin() + static_cast<long>(before), all.end());
  // tokenizer.json is absent from the list because the first pull stored it. tokenizer_config.json
  // is asked for again, since its 404 left nothing on disk to show that it had been tried.
  const std::vector<std::string> expected = {"/m/x/resolve/main/tokenizer_config.json",
                                             "/m/x/resolve/main/model.safetensors",
                                             "/m/x/resolve/main/config.json"};
  EXPECT_EQ(resumed, expected) << "only what was missing";
  // Complete now: the third pull reads the directory alone.
  ASSERT_TRUE(run(pull_model(registry, "X")).ok());
  EXPECT_EQ(hub.hub_paths().size(), all.size());
  const std::vector<Event> last = {
      {"kel_inference::registry",
       "using managed local MLX model",
       {field("model", "X"), field("path", (home.models_dir() / "X").string())}}};
  // The capture holds the events of the second and the third pull. Only the last one is compared,
  // the one that says the directory was used as it stood.
  const auto events = download_events(capture);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::vector<Event>(events.end() - 1, events.end()), last);
}

// A pull whose first download fails makes no model directory; a directory that was there
// before, or that holds a file the pull fetched (for the next pull to finish), stays.
TEST(ModelDownload, AFailedPullLeavesNoEmptyDirectory) {
  SandboxHome home;
  FakeHub hub(home);
  // The weights can be fetched and the tokenizer cannot, so this pull fails on its second file,
  // with the directory already in use.
  hub.add("Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", kWeights);  // no tokenizer repository
  auto registry = load_unified_registry(home.models_dir());
  const auto mlx = mlx_entry(registry, "Nothing", "m/nothing");
  registry.entries[mlx.id] = mlx;
  // Empty like a directory that a failed pull would have made, but it was there first. Emptiness
  // alone is therefore no reason to remove it.
  fs::create_directories(home.models_dir() / "Qwen3-4B");
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"Qwen3-0.6B", false},  // nothing served: no directory made
      {"Nothing", false},     // the same for an MLX download
      {"Qwen3-4B", true},     // made before the pull
      {"Qwen3-1.7B", true},   // holds the weights, fetched once
  };
  for (const Case& c : cases) {
    auto failed = run(pull_model(registry, c.name));
    ASSERT_FALSE(failed.ok()) << c.name;
    // The four cases have to fail in the download itself. A lookup error such as "model not found"
    // would say nothing about the directory.
    EXPECT_TRUE(failed.error().display().starts_with("model download failed: "))
        << failed.error().display();
    EXPECT_EQ(fs::exists(home.models_dir() / c.name), c.kept) << c.name;
  }
  // The weights of the failed pull are whole, so the next one only needs the tokenizer.
  EXPECT_EQ(read(home.models_dir() / "Qwen3-1.7B" / "model.gguf"), kWeights);

  // A name of a megabyte is quoted by its first 256 bytes.
  const std::string huge(1 << 20, 'n');
  auto unknown = run(pull_model(registry, huge));
  ASSERT_FALSE(unknown.ok());
  // The name has 1,048,576 bytes, but the error has only 279: 17 for "model not found: ", 256 of
  // the name and 6 for " [cut]".
  EXPECT_EQ(unknown.error().display(), "model not found: " + huge.substr(0, 256) + " [cut]");
}

TEST(ModelDownload, FluxGetsItsSecondTokenizerAndCachedSnapshotsStayInTheCache) {
  SandboxHome home;
  FakeHub hub(home);
  add_mlx_repo(hub, "mlx-community/Flux-1.lite-8B-MLX-Q4");
  // The second tokenizer lives in the base model's repository, not in the MLX one, so the Flux
  // pull takes files from two repositories.
  hub.add("Freepik/flux.1-lite-8B", "tokenizer_2/tokenizer.json", "second");
  auto registry = load_unified_registry(home.models_dir());
  auto flux = mlx_entry(registry, "Flux-1.lite-8B-MLX-Q4", "mlx-community/Flux-1.lite-8B-MLX-Q4");
  // Its repository is not on the fake, so this pull can succeed only from the snapshot written
  // below.
  auto cached = mlx_entry(registry, "Cached", "c/cached");
  registry.entries[flux.id] = flux;
  registry.entries[cached.id] = cached;
  const fs::path snapshot = home.path() / ".cache/huggingface/hub/models--c--cached/snapshots/abc";
  SandboxHome::write(snapshot / "config.json", "{}");
  SandboxHome::write(snapshot / "model.safetensors", "w");
  // Two steps up from snapshots/abc is the repository's cache directory. The ref names "abc",
  // which ties main to that snapshot.
  SandboxHome::write(snapshot.parent_path().parent_path() / "refs/main", "abc");
  core::ScopedTraceCapture capture;

  auto dir = run(pull_model(registry, "Flux-1.lite-8B-MLX-Q4"));
  ASSERT_TRUE(dir.ok()) << dir.error().display();
  EXPECT_EQ(read(*dir / "tokenizer_2/tokenizer.json"), "second");
  // Counted after the first Flux pull, so that an equal count later means the second one asked for
  // nothing, the extra tokenizer included.
  const auto requests = hub.hub_paths().size();
  ASSERT_TRUE(run(pull_model(registry, "Flux-1.lite-8B-MLX-Q4")).ok());
  EXPECT_EQ(hub.hub_paths().size(), requests) << "a second pull fetches nothing";

  auto from_cache = run(pull_model(registry, "Cached"));
  ASSERT_TRUE(from_cache.ok()) << from_cache.error().display();
  // The pull returns the snapshot's own path. Nothing is copied, and no directory is made under
  // the models directory.
  EXPECT_EQ(*from_cache, snapshot);
  EXPECT_FALSE(fs::exists(home.models_dir() / "Cached"));
  EXPECT_FALSE(fs::exists(snapshot / "tokenizer_2")) << "only the Flux model gets one";

  const std::string target = (*dir / "tokenizer_2/tokenizer.json").string();
  // Four events from three pulls: the first Flux pull gives two, the second gives the "managed
  // local" one, and the cached model gives the last.
  const std::vector<Event> expected = {
      {"kel_inference::registry",
       "downloading MLX model",
       {field("model", "Flux-1.lite-8B-MLX-Q4"),
        field("repo", "mlx-community/Flux-1.lite-8B-MLX-Q4")}},
      {"kel_inference::registry",
       "downloading missing Flux tokenizer_2/tokenizer.json from base model",
       {field("path", target)}},
      {"kel_inference::registry",
       "using managed local MLX model",
       {field("model", "Flux-1.lite-8B-MLX-Q4"), field("path", dir->string())}},
      {"kel_inference::registry",
       "using cached MLX snapshot",
       {field("model", "Cached"), field("path", snapshot.string())}},
  };
  EXPECT_EQ(download_events(capture), expected);
}

// A registry entry can carry unsuitable names in two places: the model's name, which becomes a
// directory, and the weights file, which becomes a path inside it. Each is refused with its own
// error.
TEST(ModelDownload, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  SandboxHome home;
  FakeHub hub(home);
  auto registry = load_unified_registry(home.models_dir());
  auto escape = mlx_entry(registry, "../escape", "m/x");
  auto weights = mlx_entry(registry, "W", "m/x", "../../outside.safetensors");
  registry.entries[escape.id] = escape;
  registry.entries[weights.id] = weights;
  // Serves the tokenizer so that the pull of the second entry is not stopped by a 404 on it before
  // the weights name is looked at.
  hub.add("m/x", "tokenizer.json", kTokenizer);
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {escape.id, "inference failed: model name ../escape is not a single path component"},
      {weights.id,
       "model download failed: ../../outside.safetensors: invalid file path "
       "../../outside.safetensors"},
  };
  for (const auto& c : cases) {
    auto r = run(pull_registered_model(registry, c.key));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The place that "../escape" leads to from the models directory.
  EXPECT_FALSE(fs::exists(home.path() / ".kel" / "escape"));
}

}  // namespace
}  // namespace kel::inference
