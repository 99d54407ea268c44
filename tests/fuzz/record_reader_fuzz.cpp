// Fuzz target of every record reader that json_probe knows: the first byte picks the record (its
// position in the probe table, modulo the table's length), the rest is read as that record's JSON
// text. Reading gives the record or an error text, never a crash, an abort or a hang; a record
// that reads writes a text that reads back as the same record.
//
// KEL_FUZZ_LIST_RECORDS=1 prints the record names in table order and exits, so that run.sh can
// give each committed seed (named after its record) its first byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../tools/json_probe/probe.h"

using kel::tools::probe_table;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("KEL_FUZZ_LIST_RECORDS") == nullptr) return 0;
  for (const auto& entry : probe_table())
    std::printf("%.*s\n", int(entry.record.size()), entry.record.data());
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = probe_table();
  const auto& entry = table[data[0] % table.size()];
  const std::string answer =
      entry.probe(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!answer.starts_with("ok ")) return 0;
  // The written form reads back as the same record.
  if (entry.probe(std::string_view(answer).substr(3)) != answer) __builtin_trap();
  return 0;
}
