// memgine_probe <graph.json> <command> ...: runs one memory-engine operation
// on a crafted graph file (see memgine/crafted_memory.h for its form).
//
//   context <query> [--window N] [--fast]   the Markdown context
//   retrieve <query> [--k N]                one "index score" line per node (k 5)
//   ppr --seeds 3,9 [--weights 1.0,2.5] [--damping 0.5] [--top-k 50]
//                                           one "index score" line per node
//   query <query> [--k N]                   the query_facts JSON (k 5)
//   consolidate                             the consolidation report (no model)
//
// Scores are printed in the shortest form that reads back as the same
// 32-bit float. Exit status 2 for a usage error, 1 for a bad graph file.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memgine/crafted_memory.h"
#include "memgine/pagerank.h"
#include "memgine/retrieval.h"

namespace {

using namespace kel::memgine;

int usage() {
  std::fprintf(stderr,
               "usage: memgine_probe <graph.json> context <query> [--window N] [--fast]\n"
               "       memgine_probe <graph.json> retrieve|query <query> [--k N]\n"
               "       memgine_probe <graph.json> ppr --seeds I,J [--weights W,V] "
               "[--damping D] [--top-k N]\n"
               "       memgine_probe <graph.json> consolidate\n");
  return 2;
}

// The words after the command: options with their values, and the rest in order.
struct Words {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
};

Words split_words(int argc, char** argv, int first) {
  Words w;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--fast") {
      w.options[word] = "";
    } else if (word.starts_with("--") && i + 1 < argc) {
      w.options[word] = argv[++i];
    } else {
      w.rest.push_back(word);
    }
  }
  return w;
}

template <class T>
std::vector<T> numbers(const std::string& list) {
  std::vector<T> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::stod(item)));
  return out;
}

std::string shortest(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void print_scores(const std::vector<std::pair<NodeIndex, float>>& scores) {
  for (const auto& [index, score] : scores) std::printf("%u %s\n", index, shortest(score).c_str());
}

std::uint64_t option_count(const Words& w, const char* name, std::uint64_t fallback) {
  auto found = w.options.find(name);
  return found == w.options.end() ? fallback : std::stoull(found->second);
}

int run(Memgine& m, const std::string& command, const Words& w) {
  if (command == "ppr") {
    if (!w.options.contains("--seeds")) return usage();
    std::optional<std::vector<float>> weights;
    if (w.options.contains("--weights")) weights = numbers<float>(w.options.at("--weights"));
    float damping = w.options.contains("--damping") ? std::stof(w.options.at("--damping")) : 0.5f;
    print_scores(personalized_pagerank(m.graph, numbers<NodeIndex>(w.options.at("--seeds")),
                                       weights, damping, option_count(w, "--top-k", 50), true));
    return 0;
  }
  if (command == "consolidate") {
    if (!w.rest.empty()) return usage();
    auto report = kel::async::block_on(m.consolidate());
    if (!report) {
      std::fprintf(stderr, "%s\n", report.error().c_str());
      return 1;
    }
    std::printf("%s\n", kel::formats::write_consolidation_report_json(*report).c_str());
    return 0;
  }
  if (w.rest.size() != 1) return usage();
  const std::string& query = w.rest[0];
  if (command == "context") {
    std::optional<std::uint64_t> window;
    if (w.options.contains("--window")) window = option_count(w, "--window", 0);
    ContextMode mode = w.options.contains("--fast") ? ContextMode::Fast : ContextMode::Full;
    std::printf("%s\n", m.build_context(query, window, mode).c_str());
  } else if (command == "retrieve") {
    Retrieval r = retrieve_nodes(m, query, option_count(w, "--k", 5));
    for (std::size_t i = 0; i < r.indices.size(); ++i)
      std::printf("%u %s\n", r.indices[i], shortest(r.scores[i]).c_str());
  } else if (command == "query") {
    std::printf("%s\n", query_facts_json(m, query, option_count(w, "--k", 5)).c_str());
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  Memgine m = memgine_new();
  if (auto loaded = load_crafted_graph(m, text.str()); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  try {
    return run(m, argv[2], split_words(argc, argv, 3));
  } catch (const std::exception&) {
    return usage();  // a number that does not read
  }
}
