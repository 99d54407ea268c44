// json_probe <Record> '<json text>' | json_probe <Record> --file <path>
//
// Reads the text as the named record and prints "ok " and the record written
// back compactly, or "error " and the exact error text. Exit status 0 for ok,
// 1 for a read error, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "probe.h"

namespace {

int usage() {
  std::cerr << "usage: json_probe <Record> '<json text>'\n"
               "       json_probe <Record> --file <path>\n"
               "records:";
  for (const auto& entry : kel::tools::probe_table()) std::cerr << ' ' << entry.record;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[2]) == "--file")) return usage();
  std::string text;
  if (argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "json_probe: cannot read " << argv[3] << '\n';
      return 2;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  } else {
    text = argv[2];
  }
  for (const auto& entry : kel::tools::probe_table()) {
    if (entry.record != argv[1]) continue;
    const std::string answer = entry.probe(text);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    return answer.starts_with("ok ") ? 0 : 1;
  }
  std::cerr << "json_probe: unknown record " << argv[1] << '\n';
  return usage();
}
