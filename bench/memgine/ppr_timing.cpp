// memgine_ppr_timing <graph.json> <seeds> <weights> <runs>: loads a crafted
// graph file once and prints the mean milliseconds of one personalized
// PageRank (damping 0.5, top 50), for bench_memgine.py to compare against
// networkx on the same graph in the same run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memgine/crafted_memory.h"
#include "memgine/pagerank.h"

namespace {

template <class T>
std::vector<T> numbers(const std::string& list) {
  std::vector<T> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::stod(item)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::memgine;
  if (argc != 5) {
    std::fprintf(stderr, "usage: memgine_ppr_timing <graph.json> <seeds> <weights> <runs>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Memgine m = memgine_new();
  if (auto loaded = load_crafted_graph(m, text.str()); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  auto seeds = numbers<NodeIndex>(argv[2]);
  auto weights = numbers<float>(argv[3]);
  int runs = std::stoi(argv[4]);
  std::size_t results = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    results += personalized_pagerank(m.graph, seeds, weights, 0.5f, 50, true).size();
  std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  std::printf("ppr_ms %.4f results %zu\n", spent.count() / runs, results / runs);
  return 0;
}
