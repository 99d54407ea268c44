// local_inference_bench: the local backend's speed on synthetic GGUF files (random weights),
// against llama.cpp's llama-bench on the same files, in one run:
//   - dense Q8_0 and Q4_K files with Qwen3-0.6B's shapes;
//   - a Q4_K "qwen3moe" file with Qwen3-30B-A3B's layer shapes (hidden 2048, 32 query and 4
//     key/value heads of 128, 128 experts of width 768, 8 per token, vocabulary 151936) but 8 of
//     its 48 layers (about 3 GB).
//
//   local_inference_bench [--llama-bench PATH] [--threads 8,2] [--models q8_0,q4_k,moe]
//                         [--rounds 11] [--prompt 512] [--gen 128] [--moe-layers 8]
//                         [--tokenizer tokenizer.json] [--dir DIR]
//
// Each file is measured at every thread count in many short rounds: a round is one ppN and one
// tgN of ours and one llama-bench run doing the same (-r 1), the two sides in turn, the side
// that goes first swapping every round. A slow phase of the machine then costs both sides about
// the same rounds, and the median of each side's rounds ignores it; the ratio is that of the
// medians. Printed per file and thread count: the median, the quartiles and the range of each
// side, their ratio and the quartiles and range of the ratios of single rounds, the weight bytes
// read per decoded token (for the mixture-of-experts file, the shared weights and the share of the
// k experts a token runs) and the memory-bandwidth roofline (measured copy bandwidth / bytes per
// token); at the end, all ratios in one table. Also the tokenizer's encoding speed. Nothing is
// pinned: both sides run with their own defaults for everything but the thread count. A
// llama-bench run that gives no figure (it failed, or wrote no JSON) ends the run at once with
// its error and a nonzero status, since a ratio against nothing would mislead.
// Figures only: nothing here is a pass/fail test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "inference/tokenizer/tokenizer.h"
#include "tiny_qwen3.h"

namespace {

using kel::bench::Clock;
using kel::bench::Figures;
using kel::bench::load_average;
using kel::bench::seconds_since;
using kel::bench::Spread;
using kel::bench::spread_of;
using kel::fixtures::TinyQwen3Spec;
using kel::fixtures::WeightType;

struct Options {
  std::string llama_bench;
  std::vector<int> threads = {8, 2};
  std::vector<std::string> models = {"q8_0", "q4_k", "moe"};
  int rounds = 11;
  int prompt = 512;
  int gen = 128;
  uint32_t moe_layers = 8;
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

std::string llama_bench_command(const Options& o, const std::string& model, int threads) {
  return o.llama_bench + " -m " + model + " -p " + std::to_string(o.prompt) + " -n " +
         std::to_string(o.gen) + " -t " + std::to_string(threads) + " -r 1 -o json";
}

// One llama-bench run (one repetition of ppN and of tgN). Without its figures no ratio can be
// told: the run ends here, loudly.
Figures run_llama_bench(const Options& o, const std::string& model, int threads) {
  const std::string command = llama_bench_command(o, model, threads);
  auto figures = kel::bench::run_llama_bench(command);
  if (figures) return *figures;
  std::fprintf(stderr, "local_inference_bench: llama-bench gave no figures: %s\n  command: %s\n",
               figures.error().c_str(), command.c_str());
  std::exit(1);
}

struct BenchModel {
  std::string label;
  TinyQwen3Spec spec;
  bool moe = false;
};

// The rounds of one file at one thread count, each side's in the order they ran.
struct Rounds {
  std::vector<Figures> ours, llama;
};

Rounds run_rounds(const Options& o, kel::inference::Qwen3Stack& stack, const std::string& path,
                  int threads, std::mt19937& rng) {
  Rounds r;
  for (int round = 0; round < o.rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    if (ours_first) r.ours.push_back(kel::bench::run_ours(stack, o.prompt, o.gen, rng));
    if (!o.llama_bench.empty()) r.llama.push_back(run_llama_bench(o, path, threads));
    if (!ours_first) r.ours.push_back(kel::bench::run_ours(stack, o.prompt, o.gen, rng));
  }
  return r;
}

// One phase (prefill or decode) of both sides: each side's spread over its rounds, the ratio of
// the medians and the spread of the ratios of single rounds (ours / the llama-bench run beside it).
struct Comparison {
  Spread ours, llama, single_rounds;
  double ratio = 0;
};

Comparison compare(const Rounds& r, double Figures::*phase) {
  std::vector<double> ours, llama, ratios;
  for (size_t i = 0; i < r.ours.size(); ++i) {
    const double a = r.ours[i].*phase;
    const double b = i < r.llama.size() ? r.llama[i].*phase : 0.0;
    if (a > 0) ours.push_back(a);
    if (b > 0) llama.push_back(b);
    if (a > 0 && b > 0) ratios.push_back(a / b);
  }
  Comparison c{spread_of(ours), spread_of(llama), spread_of(ratios)};
  if (c.llama.median > 0) c.ratio = c.ours.median / c.llama.median;
  return c;
}

std::string prefill_name(const Options& o) {
  return "prefill pp" + std::to_string(o.prompt);
}
std::string decode_name(const Options& o) {
  return "decode tg" + std::to_string(o.gen);
}

void print_spread(const std::string& phase, const char* who, const Spread& s) {
  std::printf("  %-14s %-12s %8.1f tok/s   IQR %8.1f .. %-8.1f  range %8.1f .. %-8.1f (%zu)\n",
              phase.c_str(), who, s.median, s.q1, s.q3, s.min, s.max, s.count);
}

void print_comparison(const std::string& phase, const Comparison& c, bool with_llama) {
  print_spread(phase, "ours", c.ours);
  if (!with_llama) return;
  print_spread("", "llama-bench", c.llama);
  const Spread& r = c.single_rounds;
  std::printf(
      "  %-14s ratio ours / llama-bench %.2fx of the medians; single rounds IQR %.2fx .. %.2fx, "
      "range %.2fx .. %.2fx\n",
      "", c.ratio, r.q1, r.q3, r.min, r.max);
}

// The outcome of one file at one thread count, for the closing table.
struct CellResult {
  std::string label;
  int threads = 0;
  Comparison prefill, decode;
};

// Measures and prints one file at one thread count: the rounds of both sides, then the roofline.
CellResult bench_threads(const Options& o, kel::inference::Qwen3Stack& stack,
                         const std::string& label, const std::string& path, int threads,
                         double bandwidth, std::mt19937& rng) {
  const bool with_llama = !o.llama_bench.empty();
  std::printf(" %d threads, load %s: %d rounds of ours (one %s and one %s on %d threads)", threads,
              load_average().c_str(), o.rounds, prefill_name(o).c_str(), decode_name(o).c_str(),
              threads);
  if (with_llama)
    std::printf(" and of `%s`, in turn", llama_bench_command(o, path, threads).c_str());
  std::printf("\n");
  stack.set_threads(threads);
  kel::bench::run_ours(stack, o.prompt, o.gen, rng);  // warm-up: pages touched, buffers allocated
  const auto t0 = Clock::now();
  const Rounds rounds = run_rounds(o, stack, path, threads, rng);
  CellResult cell{label, threads, compare(rounds, &Figures::pp), compare(rounds, &Figures::tg)};
  print_comparison(prefill_name(o), cell.prefill, with_llama);
  print_comparison(decode_name(o), cell.decode, with_llama);
  const double bytes = static_cast<double>(stack.weight_bytes());
  const double roofline = bandwidth / bytes;
  std::printf(
      "  %-14s decode <= %.1f tok/s (%.1f GB/s copy traffic / %.0f MB per token); ours at %.0f%%\n",
      "roofline", roofline, bandwidth / 1e9, bytes / 1e6,
      100.0 * cell.decode.ours.median / roofline);
  std::printf("  %-14s %.0f s, load %s\n", "rounds took", seconds_since(t0),
              load_average().c_str());
  return cell;
}

void bench_model(const Options& o, const BenchModel& bm, const std::vector<double>& bandwidth,
                 const std::string& dir, std::vector<CellResult>& results) {
  const std::string path = dir + "/" + bm.label + ".gguf";
  auto t0 = Clock::now();
  if (o.dir.empty() || !std::filesystem::exists(path)) {
    auto written = kel::fixtures::write_tiny_qwen3(bm.spec, path);
    if (!written) {
      std::printf("%s: %s\n", bm.label.c_str(), written.error().c_str());
      return;
    }
  }
  const double write_s = seconds_since(t0);
  t0 = Clock::now();
  auto loaded = kel::bench::load(path, bm.moe);
  if (!loaded) {
    std::printf("%s: %s\n", bm.label.c_str(), loaded.error().c_str());
    return;
  }
  const double load_s = seconds_since(t0);
  kel::inference::Qwen3Stack& stack = *loaded->stack;
  std::printf(
      "%s (%.0f MB read per token, %zu matrices repacked; written in %.1f s, loaded in "
      "%.2f s):\n",
      bm.label.c_str(), static_cast<double>(stack.weight_bytes()) / 1e6, stack.repacked_matrices(),
      write_s, load_s);
  std::mt19937 rng(1);
  for (size_t ti = 0; ti < o.threads.size(); ++ti) {
    results.push_back(bench_threads(o, stack, bm.label, path, o.threads[ti], bandwidth[ti], rng));
  }
  if (o.dir.empty()) std::filesystem::remove(path);
}

void print_results(const Options& o, const std::vector<CellResult>& results) {
  std::printf(
      "\nours / llama-bench, ratio of the medians (target >= 1.00x; in brackets the IQR of the "
      "ratios of single rounds):\n");
  std::printf("  %-32s %7s   %-22s %s\n", "file", "threads", prefill_name(o).c_str(),
              decode_name(o).c_str());
  auto cell = [](const Comparison& c) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx (%.2f .. %.2f)", c.ratio, c.single_rounds.q1,
                  c.single_rounds.q3);
    return std::string(text);
  };
  for (const CellResult& r : results) {
    std::printf("  %-32s %7d   %-22s %s\n", r.label.c_str(), r.threads, cell(r.prefill).c_str(),
                cell(r.decode).c_str());
  }
}

template <class T, class F>
std::vector<T> split_list(const std::string& v, F convert) {
  std::vector<T> out;
  std::stringstream in(v);
  for (std::string item; std::getline(in, item, ',');) out.push_back(convert(item));
  return out;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--llama-bench") {
      o.llama_bench = v;
    } else if (a == "--threads") {
      o.threads = split_list<int>(v, [](const std::string& s) { return std::stoi(s); });
    } else if (a == "--models") {
      o.models = split_list<std::string>(v, [](const std::string& s) { return s; });
    } else if (a == "--rounds") {
      o.rounds = std::stoi(v);
    } else if (a == "--prompt") {
      o.prompt = std::stoi(v);
    } else if (a == "--gen") {
      o.gen = std::stoi(v);
    } else if (a == "--moe-layers") {
      o.moe_layers = static_cast<uint32_t>(std::stoul(v));
    } else if (a == "--tokenizer") {
      o.tokenizer = v;
    } else if (a == "--dir") {
      o.dir = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  bench_tokenizer(o);
  std::vector<double> bandwidth;
  for (int threads : o.threads) {
    bandwidth.push_back(copy_bandwidth(threads));
    std::printf("memory: %.1f GB/s copy traffic (read + write, %d threads, 1 GiB memcpy)\n",
                bandwidth.back() / 1e9, threads);
  }
  std::printf("load %s at the start\n", load_average().c_str());
  std::string dir = o.dir;
  if (dir.empty()) {
    dir = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
  }
  const auto start = Clock::now();
  std::vector<CellResult> results;
  for (const std::string& name : o.models) {
    if (name == "moe") {
      const std::string label = "qwen3-30b-a3b-" + std::to_string(o.moe_layers) + "-layers-q4_k";
      bench_model(o, {label, kel::bench::qwen3_30b_a3b(o.moe_layers), true}, bandwidth, dir,
                  results);
    } else if (name == "q8_0" || name == "q4_k") {
      const WeightType type = name == "q8_0" ? WeightType::Q8_0 : WeightType::Q4_K;
      bench_model(o, {"qwen3-0.6b-" + name, kel::bench::qwen3_0_6b(type), false}, bandwidth, dir,
                  results);
    } else {
      std::printf("unknown model %s (q8_0, q4_k, moe)\n", name.c_str());
    }
  }
  if (!o.llama_bench.empty()) print_results(o, results);
  std::printf("run took %.0f s, load %s at the end\n", seconds_since(start),
              load_average().c_str());
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
