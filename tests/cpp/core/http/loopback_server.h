// A small HTTP/1.1 server on 127.0.0.1 for the client's tests.
//
// Every accepted connection runs on a thread of its own: requests are read
// one after another (head, then a Content-Length body) and handed to the
// handler, which writes whatever bytes it likes (a whole response, a partial
// one, nothing) and may close the connection. The server counts connections
// and keeps every request it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.h"

namespace kel::http::testing {

struct ServerRequest {
  // Keeps the CRLF of the last header line but not the blank line that follows it.
  std::string head;  // request line and header lines, as received
  std::string target;
  std::string body;
};

class ServerConnection {
 public:
  explicit ServerConnection(int fd) : fd_(fd) {}
  // False once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take part of the bytes, so the loop drops what went out and tries again.
      // MSG_NOSIGNAL turns a write to a departed peer into an error return; a SIGPIPE would end
      // the whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sets a flag and leaves the socket open: serve() looks at it once the handler returns, and
  // finish() then closes the descriptor.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Waits up to `ms` for the peer to close its end.
  bool peer_closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // Readable means either data or end of stream. Peeking tells them apart and leaves a pending
    // byte for serve(), so a peer that sent more data counts as still open.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool closed_ = false;
};

// `extra` goes in front of the blank line, so each header line in it must end with its own CRLF.
inline std::string response(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

class LoopbackServer {
 public:
  using Handler = std::function<void(ServerConnection&, const ServerRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    // The bind left the port at 0, so the kernel picked a free one; getsockname reads it back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    // The order matters: shutting the listener down wakes accept4, and joining the acceptor ends
    // additions to `open_` and `workers_`. Shutting the connections down then wakes workers
    // blocked in recv. They are joined without the mutex because finish() needs it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::size_t content_length(const std::string& head) {
    const std::string lower = core::ascii_lowered(head);
    const auto at = lower.find("\r\ncontent-length:");
    // 17 is the length of the searched text, CRLF included, and the offset found in the lowered
    // copy is used in the original. stoul skips the blank and stops at the CR.
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  void serve(int fd) {
    ServerConnection connection(fd);
    std::string buffer;
    char chunk[65536];
    while (!connection.closed()) {
      // Bytes past the previous body stay in the buffer, so a second request that arrived early is
      // found without another recv.
      auto end = buffer.find("\r\n\r\n");
      while (end == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
        end = buffer.find("\r\n\r\n");
      }
      ServerRequest request;
      request.head = buffer.substr(0, end + 2);
      const auto space = request.head.find(' ');
      // For "GET /big HTTP/1.1" the spaces are at 3 and 8, which gives 8 - 3 - 1 = 4 characters:
      // "/big".
      request.target =
          request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
      const std::size_t length = content_length(request.head);
      buffer.erase(0, end + 4);
      while (buffer.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        // Recorded before the handler runs, so a test that has its reply already finds the request
        // in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      handler_(connection, request);
    }
    finish(fd);
  }

  void finish(int fd) {
    // Forgetting and closing the descriptor happen under one lock; otherwise the destructor could
    // shut down a number the system had already given to something else.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<ServerRequest> requests_;
};

}  // namespace kel::http::testing
