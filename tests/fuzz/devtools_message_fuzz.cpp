// Fuzz target of the browser's side of the DevTools pipe: the byte stream (the input, cut into
// reads by its first byte) is split into NUL-ended frames, each frame is routed by the
// connection, and the params of every event reach the readers of the accessibility tree and of
// box models. Nothing may crash, abort or hang; the frames are exactly the stream's NUL-ended
// pieces, in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/ax_snapshot.h"
#include "browser/devtools/connection.h"

using namespace kel::browser;
using namespace kel::browser::devtools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Connection connection(kel::process::PipeWriter(kel::process::UniqueFd()),
                        std::chrono::milliseconds(1000));
  const auto read_params = [](const std::string&, const nlohmann::json& params) {
    if (auto nodes = params.find("nodes"); nodes != params.end()) (void)read_snapshot(*nodes);
    (void)content_bounds(params);
  };
  connection.subscribe("", read_params);
  connection.subscribe("S", read_params);

  FrameBuffer frames;
  std::size_t expected_start = 0;
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    frames.append(stream.substr(at, read_size));
    while (auto frame = frames.next()) {
      const std::size_t end = stream.find('\0', expected_start);
      if (end == std::string_view::npos ||
          *frame != stream.substr(expected_start, end - expected_start))
        __builtin_trap();
      expected_start = end + 1;
      connection.dispatch(*frame);
    }
  }
  if (frames.pending() != stream.size() - expected_start) __builtin_trap();
  return 0;
}
