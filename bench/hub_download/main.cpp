// hub_download_bench [MiB]: one large file (1024 MiB unless given) fetched from
// the fake Hub on loopback into the hub cache and a model directory by
// fetch_hub_file, against `curl -L -o` followed by `cp` of the same file in
// the same run. Each way runs twice, alternating; the better time of each is
// printed with its throughput and the ratio (target: at most 1.2).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/async/async.h"
#include "core/process/child_process.h"
#include "inference/hub/fetch_hub_file.h"

namespace {

namespace fs = std::filesystem;
using namespace kel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the file as `mib` blocks of 1 MiB, so memory use stays at one block whatever the size.
void write_payload(const fs::path& path, std::size_t mib) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < mib; ++i) {
    // Changes one byte in every 64 and leaves the rest zero, which keeps filling cheap while
    // neighbouring blocks still differ. The cast keeps the low byte of the sum: block 2 at offset
    // 128 gets 2 + 128 / 64 = 4.
    for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j / 64);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Clears `.cache` under the scratch home before the clock starts, so that the second round cannot
// reuse what the first left there. `round` gives each destination its own name.
double run_ours(const fs::path& home, int round) {
  fs::remove_all(home / ".cache");
  const fs::path dest = home / ("model-" + std::to_string(round) + ".gguf");
  const auto start = Clock::now();
  auto r = async::block_on(inference::fetch_hub_file("bench/model", "weights.gguf", dest));
  const double took = seconds_since(start);
  // Two layers can fail: `r` is the outcome of running the task, `*r` that of the fetch itself, so
  // `r` has to be tested first.
  if (!r || !*r)
    std::fprintf(stderr, "fetch failed: %s\n",
                 r ? r->error().display().c_str() : r.error().c_str());
  fs::remove(dest);
  return took;
}

double run_curl(const fs::path& home, const std::string& url) {
  const fs::path out = home / "curl.out";
  const fs::path copy = home / "curl.copy";
  const auto start = Clock::now();
  process::SpawnOptions curl;
  curl.program = "curl";
  curl.args = {"-sS", "-L", "-o", out.string(), url};
  process::SpawnOptions cp;
  cp.program = "cp";
  cp.args = {out.string(), copy.string()};
  // One after the other, since cp reads the file that curl writes; the measured time includes
  // starting both processes.
  for (auto* options : {&curl, &cp}) {
    auto ran = async::block_on(process::run(*options, "", std::chrono::minutes(10)));
    if (!ran || !*ran || !(*ran)->status.success())
      std::fprintf(stderr, "%s failed\n", options->program.c_str());
  }
  const double took = seconds_since(start);
  fs::remove(out);
  fs::remove(copy);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::string tmpl = (fs::temp_directory_path() / "kel-hub-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside `tmpl` itself, hence the writable string.
  const fs::path home = ::mkdtemp(tmpl.data());
  // The directories under `root` follow the model name and file name that both ways request.
  write_payload(home / "root" / "bench" / "model" / "weights.gguf", mib);
  std::ofstream(home / "config.json") << "{}";
  process::SpawnOptions hub;
  hub.program = "/usr/bin/python3";
  hub.args = {KEL_FAKE_HUB,
              "--root",
              (home / "root").string(),
              "--config",
              (home / "config.json").string(),
              "--log",
              (home / "hub.log").string()};
  hub.stdin_mode = process::Stdio::pipe;  // the fake ends when this closes
  auto child = process::spawn(hub);
  if (!child) return std::fprintf(stderr, "%s\n", child.error().c_str()), 1;
  // Held until main returns, so that the pipe stays open through all rounds.
  auto keep_open = child->take_stdin();
  auto out = child->take_stdout();
  char line[64] = {};
  auto n = async::block_on(out->read_some(line));
  // The fake's first output is read as its port number. The zeroed buffer ends a short reply for
  // atoi, which gives 0 for empty or non-numeric text, and the next check rejects that.
  const int port = std::atoi(line);
  if (!n || port <= 0) return std::fprintf(stderr, "the fake hub did not start\n"), 1;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KEL_HF_ENDPOINT", endpoint.c_str(), 1);
  const std::string url = endpoint + "/bench/model/resolve/main/weights.gguf";

  double ours = 1e9;
  double reference = 1e9;
  for (int round = 0; round < 2; ++round) {
    reference = std::min(reference, run_curl(home, url));
    ours = std::min(ours, run_ours(home, round));
  }
  // Converts MiB to decimal megabytes: 1024 MiB are about 1073.7 MB, so 2 s would print as 537
  // MB/s.
  const double mb = static_cast<double>(mib) * 1.048576;
  std::printf("file: %zu MiB from the fake hub on loopback (best of 2 each)\n", mib);
  std::printf("fetch_hub_file (cache + model dir): %.2f s, %.0f MB/s\n", ours, mb / ours);
  std::printf("curl -L -o + cp:                    %.2f s, %.0f MB/s\n", reference, mb / reference);
  // Below 1 means that fetch_hub_file was faster than curl and cp together.
  std::printf("ratio: %.2f (target <= 1.2)\n", ours / reference);
  fs::remove_all(home);
  return 0;
}
