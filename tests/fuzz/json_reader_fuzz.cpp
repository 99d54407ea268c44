// Fuzz target of the JSON reader and record codec: any bytes, read as a
// generic value and as records of every shape (object and array forms,
// tagged variants, name enumerations, lists), must give a value or an error,
// never a crash, a hang or unbounded memory. A value that reads must also
// write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../cpp/core/json_test_records.h"

using namespace kel::json;
using namespace kel::json::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_value(text)) {
    const std::string written = to_compact(*v);
    auto again = parse_value(written);
    if (!again || !strict_equal(*v, *again)) std::abort();
    (void)read_value<Canvas>(Value(*v));
    (void)read_value<Probe>(std::move(*v));
  }
  (void)read_text<Probe>(text);
  (void)read_text<Canvas>(text);
  (void)read_text<Holder>(text);
  (void)read_text<std::vector<Loose>>(text);
  (void)read_text<Strict>(text);
  return 0;
}
