// local_inference_bench: the local backend's speed on a synthetic GGUF file with Qwen3-0.6B's
// shapes (random weights, Q8_0 and Q4_K), against llama.cpp's llama-bench on the same file.
//
//   local_inference_bench [--llama-bench PATH] [--threads N] [--types q8_0,q4_k]
//                         [--prompt 512] [--gen 128] [--tokenizer tokenizer.json] [--dir DIR]
//
// Prints, per weight type: prefill and decode tokens/s (ours; llama-bench's pp/tg with the
// same thread count when its path is given, and the ratio), the weight bytes read per decoded
// token and the memory-bandwidth roofline (measured copy bandwidth / bytes per token); and the
// tokenizer's encoding speed in MB/s. Figures only: nothing here is a pass/fail test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.h"
#include "inference/backend/dense_model.h"
#include "inference/backend/gguf_file.h"
#include "inference/tokenizer/tokenizer.h"
#include "tiny_qwen3.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel::fixtures::WeightType;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
  std::string llama_bench;
  int threads = 0;
  std::vector<WeightType> types = {WeightType::Q8_0, WeightType::Q4_K};
  int prompt = 512;
  int gen = 128;
  std::string tokenizer = KEL_BENCH_TOKENIZER_JSON;
  std::string dir;  // where the synthetic files go; kept and reused when given
};

// Copy bandwidth with `threads` threads each copying its share of a 1 GiB buffer; best of 5.
// Returns bytes moved per second counting the read and the write (2 x bytes copied).
double copy_bandwidth(int threads) {
  const size_t size = size_t{1} << 30;
  std::vector<char> src(size, 1), dst(size, 0);
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    const size_t chunk = size / threads;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back(
          [&, i] { std::memcpy(dst.data() + i * chunk, src.data() + i * chunk, chunk); });
    }
    for (auto& w : workers) w.join();
    best = std::max(best, 2.0 * size / seconds_since(t0));
  }
  return best;
}

std::string bench_corpus() {
  const char* pieces[] = {
      "def handler(event, context):\n    return {\"status\": 200, \"body\": json.dumps(event)}\n\n",
      "The quick brown fox jumps over the lazy dog; it's 42 degrees and we'll see 3.14159 "
      "tomorrow. ",
      "数学是研究数量、结构、变化以及空间等概念的一门学科。日本語のテキスト。한국어 텍스트입니다. ",
      "Привет, мир! Съешь же ещё этих мягких французских булок. مرحبا بالعالم ",
      "emoji 🤖👍🏽 👨‍👩‍👧‍👦 and    whitespace\t\truns\n\n\n",
      "for (int i = 0; i < n; ++i) { sum += v[i] * w[i]; }  // dot product\n",
  };
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < (size_t{4} << 20)) text += pieces[rng() % std::size(pieces)];
  return text;
}

void bench_tokenizer(const Options& o) {
  auto t0 = Clock::now();
  auto tok = kel::inference::Tokenizer::from_file(o.tokenizer);
  if (!tok) {
    std::printf("tokenizer: cannot load %s: %s\n", o.tokenizer.c_str(), tok.error().c_str());
    return;
  }
  const double load = seconds_since(t0);
  const std::string text = bench_corpus();
  double mb = text.size() / 1e6;
  t0 = Clock::now();
  auto ids = (*tok)->encode(text, true);
  const double cold = seconds_since(t0);
  t0 = Clock::now();
  ids = (*tok)->encode(text, true);
  const double warm = seconds_since(t0);
  std::printf(
      "tokenizer: load %.2f s; encode %.1f MB: %.1f MB/s cold cache, %.1f MB/s warm (%zu tokens)\n",
      load, mb, mb / cold, mb / warm, ids ? ids->size() : 0);
}

kel::fixtures::TinyQwen3Spec qwen3_0_6b(WeightType type) {
  kel::fixtures::TinyQwen3Spec s;
  s.vocab = 151936;
  s.hidden = 1024;
  s.head_count = 16;
  s.head_count_kv = 8;
  s.head_dim = 128;
  s.ff = 3072;
  s.block_count = 28;
  s.context_length = 40960;
  s.rope_base = 1000000.0f;
  s.weight_type = type;
  s.output_weight = false;  // Qwen3-0.6B ties its head to the embedding table
  s.llama_cpp_keys = true;
  s.keep_reference = false;
  return s;
}

struct LlamaFigures {
  double pp = 0, tg = 0;
};

LlamaFigures run_llama_bench(const Options& o, const std::string& model, int threads) {
  LlamaFigures f;
  const std::string cmd = o.llama_bench + " -m " + model + " -p " + std::to_string(o.prompt) +
                          " -n " + std::to_string(o.gen) + " -t " + std::to_string(threads) +
                          " -r 3 -o json 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return f;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  auto parsed = kel::json::parse_value(out);
  if (!parsed || !parsed->is_array()) {
    std::printf("  llama-bench: no JSON output\n");
    return f;
  }
  for (const auto& r : *parsed) {
    // The best repetition, as ours is the best of its rounds.
    double ts = r.value("avg_ts", 0.0);
    if (r.contains("samples_ts") && r["samples_ts"].is_array()) {
      for (const auto& sample : r["samples_ts"]) ts = std::max(ts, sample.get<double>());
    }
    if (r.value("n_prompt", 0) > 0) f.pp = ts;
    if (r.value("n_gen", 0) > 0) f.tg = ts;
  }
  return f;
}

void bench_model(const Options& o, WeightType type, int threads, double bandwidth,
                 const std::string& dir) {
  using namespace kel::inference;
  const std::string path = dir + "/qwen3-0.6b-" + kel::fixtures::weight_type_name(type) + ".gguf";
  auto t0 = Clock::now();
  if (o.dir.empty() || !std::filesystem::exists(path)) {
    auto written = kel::fixtures::write_tiny_qwen3(qwen3_0_6b(type), path);
    if (!written) {
      std::printf("%s: %s\n", kel::fixtures::weight_type_name(type), written.error().c_str());
      return;
    }
  }
  const double write_s = seconds_since(t0);
  t0 = Clock::now();
  auto file = GgufFile::load(path);
  auto model = file ? DenseQwen3::load(**file, threads)
                    : kel::Result<std::unique_ptr<DenseQwen3>>(kel::Err(file.error()));
  if (!model) {
    std::printf("%s: %s\n", kel::fixtures::weight_type_name(type), model.error().c_str());
    return;
  }
  file->reset();
  const double load_s = seconds_since(t0);
  DenseQwen3& m = **model;
  // llama-bench runs before and after ours and the better figures count, so that a machine
  // whose load changes during the run favours neither side.
  LlamaFigures llama;
  if (!o.llama_bench.empty()) llama = run_llama_bench(o, path, threads);
  std::mt19937 rng(1);
  std::vector<uint32_t> prompt(o.prompt);
  for (auto& id : prompt) id = rng() % 151936;

  double prefill = 0;
  for (int round = 0; round < 3; ++round) {  // the first round warms up
    m.clear_kv_cache();
    t0 = Clock::now();
    if (!m.forward(prompt, 0)) return;
    if (round > 0) prefill = std::max(prefill, o.prompt / seconds_since(t0));
  }
  double decode = 0;
  for (int round = 0; round < 3; ++round) {
    m.clear_kv_cache();
    t0 = Clock::now();
    for (int i = 0; i < o.gen; ++i) {
      const uint32_t id = rng() % 151936;
      if (!m.forward(std::span(&id, 1), i)) return;
    }
    if (round > 0) decode = std::max(decode, o.gen / seconds_since(t0));
  }
  const double bytes = static_cast<double>(m.stack().weight_bytes());
  const double roofline = bandwidth / bytes;
  std::printf(
      "%s (Qwen3-0.6B shapes, %.0f MB of weights, %zu matrices repacked; written in %.1f s, loaded "
      "in %.2f s), %d threads:\n",
      kel::fixtures::weight_type_name(type), bytes / 1e6, m.stack().repacked_matrices(), write_s,
      load_s, threads);
  std::printf("  ours:        prefill pp%d %8.1f tok/s   decode tg%d %6.1f tok/s\n", o.prompt,
              prefill, o.gen, decode);
  std::printf(
      "  roofline:    decode <= %.1f tok/s (%.1f GB/s copy traffic / %.0f MB per token); ours at "
      "%.0f%%\n",
      roofline, bandwidth / 1e9, bytes / 1e6, 100.0 * decode / roofline);
  if (!o.llama_bench.empty()) {
    LlamaFigures l = run_llama_bench(o, path, threads);
    l.pp = std::max(l.pp, llama.pp);
    l.tg = std::max(l.tg, llama.tg);
    std::printf("  llama-bench: prefill pp%d %8.1f tok/s   decode tg%d %6.1f tok/s\n", o.prompt,
                l.pp, o.gen, l.tg);
    std::printf(
        "  ratio ours / llama-bench: prefill %.2fx, decode %.2fx (target decode >= 0.90x)\n",
        l.pp > 0 ? prefill / l.pp : 0.0, l.tg > 0 ? decode / l.tg : 0.0);
  }
  if (o.dir.empty()) std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--llama-bench")
      o.llama_bench = v;
    else if (a == "--threads")
      o.threads = std::stoi(v);
    else if (a == "--prompt")
      o.prompt = std::stoi(v);
    else if (a == "--gen")
      o.gen = std::stoi(v);
    else if (a == "--tokenizer")
      o.tokenizer = v;
    else if (a == "--dir")
      o.dir = v;
    else if (a == "--types") {
      o.types.clear();
      if (v.find("q8_0") != std::string::npos) o.types.push_back(WeightType::Q8_0);
      if (v.find("q4_k") != std::string::npos) o.types.push_back(WeightType::Q4_K);
      if (v.find("f16") != std::string::npos) o.types.push_back(WeightType::F16);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const int threads = o.threads > 0
                          ? o.threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bench_tokenizer(o);
  const double bandwidth = copy_bandwidth(threads);
  std::printf("memory: %.1f GB/s copy traffic (read + write, %d threads, 1 GiB memcpy)\n",
              bandwidth / 1e9, threads);
  std::string dir = o.dir;
  if (dir.empty()) {
    dir = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
  }
  for (WeightType t : o.types) bench_model(o, t, threads, bandwidth, dir);
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
