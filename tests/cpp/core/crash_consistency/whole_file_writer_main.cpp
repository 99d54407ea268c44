// whole_file_writer <writer> <dir> <first generation>: writes that writer's generations from the
// first one on, one after another, until it is killed. Prints "ready" once the first is in
// place. Exits 1 when a write fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "whole_file_writers.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto* writer = kel::crash_test::find_whole_file_writer(argv[1]);
  if (writer == nullptr) return 2;
  const std::filesystem::path dir = argv[2];
  for (std::uint64_t k = std::strtoull(argv[3], nullptr, 10);; ++k) {
    if (!writer->write(dir, k)) {
      std::fprintf(stderr, "write of generation %llu failed\n", static_cast<unsigned long long>(k));
      return 1;
    }
    static bool announced = false;
    if (!announced) {
      std::puts("ready");
      std::fflush(stdout);
      announced = true;
    }
  }
}
