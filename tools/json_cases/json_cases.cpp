// json_cases < cases.jsonl
//
// Reads [record, "text"|"value", input] cases, one per line, and prints per
// case "ok <compact>" or "error <message>" as our codec reads them, for a
// side-by-side comparison with the reference reader in tests/oracle.
#include <iostream>
#include <string>

#include "json_test_records.h"

namespace {

using namespace kel::json;
using namespace kel::json::testing;

template <class T>
std::string run(const std::string& mode, const std::string& input) {
  ReadResult<T> read = [&]() -> ReadResult<T> {
    if (mode == "text") return read_text<T>(input);
    auto value = parse_value(input);
    if (!value) return read_fail(value.error());
    return read_value<T>(std::move(*value));
  }();
  return read ? "ok " + write_compact(*read) : "error " + read.error().display();
}

std::string run_case(const std::string& record, const std::string& mode, const std::string& input) {
  if (record == "Value") return run<Value>(mode, input);
  if (record == "Probe") return run<Probe>(mode, input);
  if (record == "Loose") return run<Loose>(mode, input);
  if (record == "Loose[]") return run<std::vector<Loose>>(mode, input);
  if (record == "Strict") return run<Strict>(mode, input);
  if (record == "Holder") return run<Holder>(mode, input);
  if (record == "Shape") return run<Shape>(mode, input);
  if (record == "Canvas") return run<Canvas>(mode, input);
  return "unknown record " + record;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto c = read_text<std::vector<std::string>>(line);
    if (!c || c->size() != 3) {
      std::cout << "bad case line\n";
      continue;
    }
    std::string out = run_case((*c)[0], (*c)[1], (*c)[2]);
    for (std::size_t p; (p = out.find('\n')) != std::string::npos;) out.replace(p, 1, "\\n");
    std::cout << out << '\n';
  }
}
