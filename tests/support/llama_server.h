// LlamaServer: llama.cpp's llama-server (built by scripts/build-llama-server.sh into the build
// directory), the real peer of the remote-provider tests. `start` writes the tiny model
// (tests/fixtures, tiny_llama_server_model) into a directory and serves it on a free loopback
// port with one API key, two threads, no prompt cache, the ChatML template and a grammar of
// printable ASCII; it returns once GET /health answers 200, or fails with the end of the
// server's log. Dropping the object kills the server.
//
// KEL_SKIP_WITHOUT_LLAMA_SERVER() skips a test when the program was not built, and fails it
// instead when KEL_REQUIRE_LLAMA_SERVER is set (scripts/test.sh sets it, so CI never skips).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/process/child_process.h"
#include "core/result.h"

namespace kel::testing {

// The built llama-server, or none.
std::optional<std::filesystem::path> llama_server_program();
bool llama_server_required();

class LlamaServer {
 public:
  static Result<LlamaServer> start(const std::filesystem::path& dir, const std::string& api_key);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  LlamaServer(process::Child child, int port) : child_(std::move(child)), port_(port) {}
  process::Child child_;
  int port_;
};

}  // namespace kel::testing

#define KEL_SKIP_WITHOUT_LLAMA_SERVER()                                                      \
  do {                                                                                       \
    if (!::kel::testing::llama_server_program()) {                                           \
      if (::kel::testing::llama_server_required())                                           \
        FAIL() << "llama-server is not built: run scripts/build-llama-server.sh";            \
      GTEST_SKIP() << "llama-server is not built (scripts/build-llama-server.sh builds it)"; \
    }                                                                                        \
  } while (false)
