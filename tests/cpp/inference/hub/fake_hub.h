// The fake Hub (tests/support/fake_hub.py) as a test fixture: repositories
// written under a private root, the server started through the process layer
// and KEL_HF_ENDPOINT pointed at it, and its request log read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../registry/sandbox_home.h"
#include "core/async/async.h"
#include "core/json/reader.h"
#include "core/process/child_process.h"

namespace kel::inference::testing {

struct HubRequest {
  std::string port;  // "hub" or "cdn"
  std::string path;
  bool authorization = false;
};

class FakeHub {
 public:
  // `config` is the fake's JSON settings (gated repositories, faults, ...).
  FakeHub(SandboxHome& home, const std::string& config = "{}")
      : root_(home.path() / "fake-hub"), log_(home.path() / "fake-hub.log") {
    std::filesystem::create_directories(root_);
    SandboxHome::write(home.path() / "fake-hub.json", config);
    process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {KEL_FAKE_HUB,
                    "--root",
                    root_.string(),
                    "--config",
                    (home.path() / "fake-hub.json").string(),
                    "--log",
                    log_.string()};
    options.stdin_mode = process::Stdio::pipe;  // the fake ends when this closes
    options.stderr_mode = process::Stdio::inherit;
    auto child = process::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    stdin_ = child_->take_stdin();
    auto out = child_->take_stdout();
    auto line = async::block_on([&]() -> async::Task<std::string> {
      std::string text;
      char buffer[64];
      while (text.find('\n') == std::string::npos) {
        auto n = co_await out->read_some(buffer);
        if (!n || *n == 0) break;
        text.append(buffer, *n);
      }
      co_return text;
    }());
    std::istringstream ports(line.ok() ? *line : "");
    ports >> port_ >> cdn_port_;
    EXPECT_GT(port_, 0) << "the fake hub did not start";
    home.set("KEL_HF_ENDPOINT", endpoint());
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int cdn_port() const { return cdn_port_; }

  // Writes a repository file.
  void add(const std::string& repo, const std::string& path, const std::string& content) {
    SandboxHome::write(root_ / repo / path, content);
  }

  std::vector<HubRequest> requests() const {
    std::vector<HubRequest> out;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line)) {
      auto value = json::parse_value(line);
      if (!value) continue;
      out.push_back({(*value)["port"].get<std::string>(), (*value)["path"].get<std::string>(),
                     (*value)["authorization"].get<bool>()});
    }
    return out;
  }
  // The repository files requested from the hub port, in order.
  std::vector<std::string> hub_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.port == "hub") out.push_back(r.path);
    return out;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> stdin_;
  int port_ = 0;
  int cdn_port_ = 0;
};

}  // namespace kel::inference::testing
