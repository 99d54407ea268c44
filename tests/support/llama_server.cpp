/*
 * Runs a llama-server child process on a loopback port and waits until it answers over HTTP. A
 * start writes the model file, then makes up to three attempts, each of which picks a port, spawns
 * the child and polls its health until it is ready, has exited or the time limit runs out. The
 * child's standard output and error are discarded, so its log file supplies both the decision to
 * try another port and the text of the final error.
 */
#include "llama_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tiny_qwen3.h"

namespace kel::testing {
namespace {

using namespace std::chrono_literals;

// A busy machine slows the start-up; the tiny model itself loads in well under a second.
constexpr auto kReadyLimit = 120s;
// Only printable ASCII: random weights must not produce text the chat parser chokes on.
constexpr const char* kGrammar = "root ::= [ -~]*";

// Owns one TCP descriptor for a scope. When the socket cannot be created the descriptor stays -1,
// which makes the later bind or connect fail, so callers check only those calls.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes, such as the server
  // itself.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had reused the number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A port no one listens on now (another process may still take it before the server does;
// `start` then tries again).
int free_loopback_port() {
  Socket s;
  // Port 0 lets the kernel choose a free port at bind; getsockname then reads the choice back into
  // `addr`.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  // The socket closes on return, which frees the port for the server to bind.
  return ntohs(addr.sin_port);
}

// The status of GET /health, or 0 when nothing answers.
int health_status(int port) {
  Socket s;
  // Two seconds for the receive: a server that accepts the connection but stays silent counts as
  // not answering instead of blocking the polling loop.
  const timeval limit{2, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 0;
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // could end the test process.
  if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return 0;
  // The receive leaves the last byte zero, so the text is terminated for atoi.
  char head[64] = {};
  const ssize_t n = ::recv(s.fd(), head, sizeof head - 1, 0);
  // Twelve bytes are the 9 of "HTTP/1.1 " plus a three-digit status: "HTTP/1.1 503 ..." gives 503.
  // A shorter first read counts as no answer, and the caller polls again.
  if (n < 12 || std::strncmp(head, "HTTP/1.1 ", 9) != 0) return 0;
  return std::atoi(head + 9);
}

bool has_exited(pid_t pid) {
  // waitid with WNOHANG also returns 0 when the child is still running, so success alone proves
  // nothing. The zeroed `si_pid` tells the cases apart: it equals `pid` only after an exit.
  // WNOWAIT leaves the child unreaped, so its owner can still collect the status.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A missing or unreadable file gives an empty string. With the default limit, a log of 5000 bytes
// is returned from byte 2000 on.
std::string tail_of(const std::filesystem::path& path, std::size_t bytes = 3000) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

Result<process::Child> spawn_server(const std::filesystem::path& program,
                                    const std::filesystem::path& model,
                                    const std::filesystem::path& log, int port,
                                    const std::string& api_key) {
  process::SpawnOptions options;
  options.program = program.string();
  options.args = {"-m",
                  model.string(),
                  "--host",
                  "127.0.0.1",
                  "--port",
                  std::to_string(port),
                  "--api-key",
                  api_key,
                  "-t",
                  "2",
                  "-c",
                  "512",
                  "-np",
                  "1",
                  "--no-cache-prompt",
                  "--no-jinja",
                  "--chat-template",
                  "chatml",
                  "--grammar",
                  kGrammar,
                  "--no-warmup",
                  "--log-file",
                  log.string()};
  // Without pipes there is no output that the test would have to drain to keep the server from
  // blocking.
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  return process::spawn(options);
}

}  // namespace

std::optional<std::filesystem::path> llama_server_program() {
  const std::filesystem::path path = KEL_LLAMA_SERVER;
  std::error_code ec;
  // The overload with an error code does not throw on a file system error; such a path counts as
  // not built.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

bool llama_server_required() {
  const char* value = ::getenv("KEL_REQUIRE_LLAMA_SERVER");
  // Unset, empty and exactly "0" mean not required; any other value, even "false", means required.
  return value && *value && std::strcmp(value, "0") != 0;
}

std::string LlamaServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Result<LlamaServer> LlamaServer::start(const std::filesystem::path& dir,
                                       const std::string& api_key) {
  const auto program = llama_server_program();
  if (!program) return Err("llama-server is not built: run scripts/build-llama-server.sh");
  const std::filesystem::path model = dir / "tiny-llama-server.gguf";
  if (auto written =
          fixtures::write_tiny_qwen3(fixtures::tiny_llama_server_model(), model.string());
      !written)
    return Err(written.error());
  const std::filesystem::path log = dir / "llama-server.log";
  std::string last_log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_loopback_port();
    // The log of an earlier attempt must go first, or its "bind" message could be taken for a
    // failure of this one.
    std::filesystem::remove(log);
    auto child = spawn_server(*program, model, log, port, api_key);
    if (!child) return Err(child.error());
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    // Checking for an exit ends the wait at once when the server dies, instead of using up the
    // whole limit.
    while (std::chrono::steady_clock::now() < deadline && !has_exited(child->id())) {
      if (health_status(port) == 200) return LlamaServer(std::move(child.value()), port);
      std::this_thread::sleep_for(50ms);
    }
    last_log = tail_of(log);
    // Another process took the port first: try another one.
    if (last_log.find("bind") == std::string::npos) break;
  }
  return Err("llama-server did not become ready; its log ends with:\n" + last_log);
}

}  // namespace kel::testing
