#include "core/http/transfer_driver.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async/event_loop.h"
#include "core/per_process.h"

namespace asio = boost::asio;

namespace kel::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Easy handles kept for reuse; more are cleaned up.
constexpr std::size_t kIdleEasyHandles = 32;
// Rounds of curl's due time-outs run at once after a step; what is still due goes to the timer.
constexpr int kTimeoutRounds = 4;
// Multi handles at most, one per worker thread up to this.
constexpr std::size_t kMaxMultiHandles = 16;
// How long a task's thread waits for its transfer itself before it leaves it to the loop: long
// enough for a nearby server's answer, short enough that the task's time-outs and the other
// members of its join are held back no longer than the loop itself would hold them.
constexpr auto kCallerWait = std::chrono::milliseconds(1);
// Header lines a response's head gets room for at once: a usual head takes one allocation.
constexpr std::size_t kHeaderRoom = 8;
// Idle connections each multi handle keeps; curl's default (four per transfer in progress)
// closes and reopens connections all the time while many requests run at once.
constexpr long kIdleConnections = 64;

// Transfers in progress on every multi handle: a transfer is waited for on its caller's thread
// only while it is the only one.
std::atomic<std::size_t> g_transfers{0};

// Read once: the C library counts the cores from a system file each time it is asked.
bool has_several_cores() {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several;
}

// The eventfd of a thread that waits for a transfer itself: jobs for its task and changes to the
// transfer made on other threads are told through it. -1 when it cannot be made. The thread that
// forked a child makes a new one there: the inherited one is the parent's too.
int caller_wake_fd() {
  struct Owned {
    int fd = -1;
    std::uint64_t generation = 0;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Owned owned;
  if (owned.fd < 0 || owned.generation != core::fork_generation()) {
    if (owned.fd >= 0) ::close(owned.fd);
    owned.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    owned.generation = core::fork_generation();
  }
  return owned.fd;
}
// The eventfd of the wait in progress on this thread, if any: the thread's own changes to its
// transfer need no telling.
thread_local int t_waiting_on = -1;

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

void wake_waiter(Transfer& t) {
  std::shared_ptr<async::detail::WakeNode> waiter;
  int caller = -1;
  {
    std::lock_guard lock(t.mutex);
    waiter = std::move(t.waiter);
    if (t.caller_wake >= 0 && t.caller_wake != t_waiting_on) {
      caller = t.caller_wake;
      t.caller_signalled = true;
    }
  }
  if (waiter) async::detail::wake(waiter);
  if (caller >= 0) signal_fd(caller);
}

// How a wait on the caller's thread that saw `ready` hold ended, in the lock that saw it: the
// eventfd is no longer the transfer's; whether it was written, and whether the transfer is
// finished (and so no longer the driver's).
struct CallerWaitEnd {
  bool signalled = false;
  bool finished = false;
};

// Wakes the waiter of the transfer the calling thread waits for itself, and tells whether
// `ready` holds for it now, which ends the wait.
bool wake_waiter_if(Transfer& t, TransferWait::Ready ready, CallerWaitEnd& end) {
  std::shared_ptr<async::detail::WakeNode> waiter;
  bool done;
  {
    std::lock_guard lock(t.mutex);
    waiter = std::move(t.waiter);
    done = ready(t);
    if (done) {
      t.caller_wake = -1;
      end.signalled = std::exchange(t.caller_signalled, false);
      end.finished = t.finished;
    }
  }
  if (waiter) async::detail::wake(waiter);
  return done;
}

// The transfers a step changed, taken from its round to be woken outside the driver's lock. The
// room of the thread's last list goes back to the round, so that a step allocates none.
struct Woken {
  std::vector<std::shared_ptr<Transfer>> list;

  Woken() : list(std::move(spare())) {}
  ~Woken() {
    list.clear();
    spare() = std::move(list);
  }
  Woken(const Woken&) = delete;
  Woken& operator=(const Woken&) = delete;
  void take(std::vector<std::shared_ptr<Transfer>>& from) { list.swap(from); }

 private:
  static std::vector<std::shared_ptr<Transfer>>& spare() {
    thread_local std::vector<std::shared_ptr<Transfer>> room;
    return room;
  }
};

// A POST of a text body: the one kind of request whose handle is reused without a reset.
bool is_text_post(const HttpRequest& r) {
  return r.method == "POST" && std::holds_alternative<std::string>(r.body);
}

// Fixed texts without the elapsed times curl's own messages carry.
std::string describe(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve host";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to server";
    case CURLE_OPERATION_TIMEDOUT:
      return "connection timed out";  // the only curl time-out set is the connect limit
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate verification failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported URL scheme";
    default:
      return curl_easy_strerror(code);
  }
}

// What the callbacks of one step report to the driver: the transfers whose waiters are to be
// woken after it, and the soonest of the limit deadlines they started (a transfer's deadlines
// otherwise only move later). A step reads the clock once, when first asked, and notes activity,
// starts and curl's time-outs at that time: it runs no longer than a few curl calls on data
// already received.
struct Round {
  std::vector<std::shared_ptr<Transfer>> woken;
  std::optional<Clock::time_point> soonest;
  std::optional<Clock::time_point> stamp;  // reset when the step settles

  Clock::time_point now() {
    if (!stamp) stamp = Clock::now();
    return *stamp;
  }

  void wake(const std::shared_ptr<Transfer>& transfer) {
    if (woken.empty() || woken.back() != transfer) woken.push_back(transfer);
  }
  void deadline(Clock::time_point due) {
    if (!soonest || due < *soonest) soonest = due;
  }
};

// The driver's own record of one transfer in progress. A record and its easy handle stay
// together: an idle handle waits for its next transfer in the record of its last one, so the
// options that point at the record hold across transfers.
struct Active {
  std::shared_ptr<Transfer> transfer;
  Round* round = nullptr;
  CURL* easy = nullptr;
  // The handle holds the driver's fixed options, those that point at this record, and the
  // values below (-1 and empty: not known). curl starts each transfer at the URL set, whatever
  // redirects the last one followed.
  bool easy_configured = false;
  long follow_set = -1;
  long connect_set = -1;
  curl_off_t body_size_set = -1;
  std::string url_set;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  Clock::time_point started;
  Clock::time_point last_activity;
  bool connected = false;
  bool paused = false;
  bool body_too_long = false;  // a whole reply's body went past its cap: the transfer was ended
  std::uint16_t status = 0;
  std::vector<HttpHeader> pending_headers;
  // Waited for on its task's thread, which polls its sockets itself: the loop does not watch
  // them meanwhile, and what curl wants of them is noted here.
  bool on_caller = false;
  std::vector<std::pair<curl_socket_t, int>> caller_sockets;

  void note_caller_socket(curl_socket_t socket, int what) {
    auto found = std::find_if(caller_sockets.begin(), caller_sockets.end(),
                              [&](const auto& entry) { return entry.first == socket; });
    if (what == CURL_POLL_REMOVE) {
      if (found != caller_sockets.end()) caller_sockets.erase(found);
    } else if (found != caller_sockets.end()) {
      found->second = what;
    } else {
      caller_sockets.emplace_back(socket, what);
    }
  }

  ~Active() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_mime_free(mime);
  }

  // Back to a handle with curl's defaults and no header list.
  void forget_options() {
    curl_easy_reset(easy);
    curl_slist_free_all(std::exchange(header_list, nullptr));
    easy_configured = false;
    follow_set = connect_set = -1;
    body_size_set = -1;
    url_set.clear();
  }
  // Ready for the handle's next transfer, keeping the room of its lists.
  void recycle() {
    transfer.reset();
    curl_mime_free(std::exchange(mime, nullptr));
    connected = paused = on_caller = body_too_long = false;
    status = 0;
    pending_headers.clear();
    caller_sockets.clear();
  }

  // Headers of a final response: not 1xx, not a redirect that curl follows.
  bool is_final() const {
    if (status < 200) return false;
    const bool redirect = status >= 300 && status < 400 && find_header(pending_headers, "location");
    return !(redirect && transfer->request.follow_redirects);
  }
  void publish_headers_locked() {
    if (transfer->headers_done) return;
    transfer->headers_done = true;
    transfer->status = status;
    transfer->headers = std::move(pending_headers);
  }
};

// Why a transfer failed, where more can be told than curl's code says: curl reports a reply
// without a status line as an unsupported protocol, and a header line past its limit as out of
// memory.
std::string failure_reason(const Active& a, CURLcode code) {
  if (a.body_too_long) return too_long_reason(kMaxReplyBodyBytes);
  bool head_done;
  {
    std::lock_guard lock(a.transfer->mutex);
    head_done = a.transfer->headers_done;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && a.status == 0) return "the peer's reply is not HTTP";
  if (code == CURLE_OUT_OF_MEMORY && !head_done)
    return "a response header line exceeds " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
  return describe(code);
}

// Without the blanks in front and the blanks and line end behind: a header line as curl hands
// it over, or a header's name.
std::string_view trim_header_line(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The code of a status line: the digits its three characters after the first blank start
// with, 0 when there are none. curl hands on only lines it read as a status line.
std::uint16_t status_code(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::uint16_t value = 0;
  for (const char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') break;
    value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
  }
  return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trim_header_line(std::string_view(data, length));
  a->last_activity = a->round->now();
  if (line.starts_with("HTTP/")) {
    a->pending_headers.clear();
    a->pending_headers.reserve(kHeaderRoom);
    a->status = status_code(line);
    return length;
  }
  if (line.empty()) {
    if (!a->is_final()) return length;
    std::lock_guard lock(a->transfer->mutex);
    a->publish_headers_locked();
    a->round->wake(a->transfer);
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // The line is trimmed: the name has no blank in front, the value none behind.
    HttpHeader& header = a->pending_headers.emplace_back();
    header.name.assign(trim_header_line(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    header.value.assign(value);
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  const std::size_t length = size * count;
  a->last_activity = a->round->now();
  Transfer& t = *a->transfer;
  std::lock_guard lock(t.mutex);
  if (!t.streaming && t.body.size() + length > kMaxReplyBodyBytes) {
    a->body_too_long = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (t.streaming && t.body.size() >= kStreamBufferBytes) {
    // curl keeps this piece and hands it over again once resumed.
    t.paused = true;
    a->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  a->publish_headers_locked();
  t.body.append(data, length);
  a->round->wake(a->transfer);
  return length;
}

// Called once the connection is up, just before the request is sent.
int on_connected(void* user, char*, char*, int, int) {
  auto* a = static_cast<Active*>(user);
  a->connected = true;
  a->last_activity = a->round->now();
  if (const auto idle = a->transfer->request.limits.idle)
    a->round->deadline(a->last_activity + *idle);
  return CURL_PREREQFUNC_OK;
}

// One socket curl asked to watch, registered with the event loop. The descriptor never closes
// the socket: curl does, after it stopped the watch.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s) : descriptor(io), socket(s) {}
  asio::posix::stream_descriptor descriptor;
  const curl_socket_t socket;
  int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;  // a wait for readability is pending
  bool writing = false;  // a wait for writability is pending
  bool gone = false;     // curl no longer uses the socket
};

class Driver {
  using ActiveMap = std::unordered_map<CURL*, std::unique_ptr<Active>>;

 public:
  Driver(asio::io_context& io, CURLSH* share) : io_(io), timer_(io), share_(share) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }

  // Transfers in progress on this multi handle; read without the lock to pick one for the next.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  void start(std::shared_ptr<Transfer> transfer) {
    step(false, [&] { add(std::move(transfer)); });
  }
  void resume(Transfer& transfer) {
    step(false, [&] { unpause(transfer); });
  }
  bool wait_on_caller(Transfer& transfer, TransferWait::Ready ready) {
    const auto ctx = async::detail::current_context();
    const int wake_fd = caller_wake_fd();
    std::unique_lock lock(mutex_);
    Active* a = find(transfer);
    if (a == nullptr || !a->on_caller) return false;
    if (ctx == nullptr || wake_fd < 0 || !ctx->interrupt_with(wake_fd)) {
      leave_caller(*a);
      return false;
    }
    // Checked again with the eventfd in place: what changes from here on is told through it.
    bool done;
    {
      std::lock_guard transfer_lock(transfer.mutex);
      done = ready(transfer);
      if (!done) transfer.caller_wake = wake_fd;
    }
    bool interrupted = false;
    std::optional<CallerWaitEnd> end;
    if (!done) {
      t_waiting_on = wake_fd;
      done = poll_on_caller(lock, transfer, ready, wake_fd, interrupted, end);
      t_waiting_on = -1;
    }
    ctx->stop_interrupting();
    if (end) {
      interrupted = interrupted || end->signalled;
    } else if (transfer.caller_wake >= 0) {  // set and reset only by this thread
      std::lock_guard transfer_lock(transfer.mutex);
      transfer.caller_wake = -1;
      if (std::exchange(transfer.caller_signalled, false)) interrupted = true;
    }
    // Read only when it was written, which most waits never are. A job queued for the task
    // after the poll returned leaves a count that ends the thread's next wait at once, which
    // then reads it: a hand-off to the loop, never a lost wake-up.
    if (interrupted) drain_fd(wake_fd);
    if (!lock.owns_lock()) return done;  // finished: no longer the driver's
    // A transfer still running (a stream, say) goes on in the loop, read whether or not its
    // task waits.
    if (Active* left = find(transfer); left != nullptr && left->on_caller) leave_caller(*left);
    return done;
  }

  void cancel(Transfer& transfer) {
    step(false, [&] {
      if (Active* a = find(transfer)) remove(a->easy);
    });
  }

 private:
  // Runs `work` and what curl has due after it under the lock, then wakes the waiters of the
  // transfers that changed. A step run by an event-loop handler leaves the woken tasks to its
  // own thread, which is free once the handler returns.
  template <class Work>
  void step(bool from_loop, Work&& work) {
    Woken woken;
    {
      std::lock_guard lock(mutex_);
      work();
      settle();
      woken.take(round_.woken);
    }
    if (woken.list.empty()) return;
    std::optional<async::detail::WakeOnThisThread> here;
    if (from_loop) here.emplace();
    for (const auto& transfer : woken.list) wake_waiter(*transfer);
  }

  // curl's due time-outs, the finished transfers, and the timer for what comes next.
  void settle() {
    for (int round = 0; round < kTimeoutRounds && curl_due_ && *curl_due_ <= round_.now();
         ++round) {
      curl_due_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect_finished();
    if (curl_due_) round_.deadline(*curl_due_);
    if (round_.soonest) arm_timer(*round_.soonest);
    round_.soonest.reset();
    round_.stamp.reset();
  }

  // The timer is armed for the soonest deadline it was told of; when it fires, every deadline
  // is checked and it is armed again for the next. Deadlines that moved later only make it
  // fire early.
  void arm_timer(Clock::time_point due) {
    if (armed_ && *armed_ <= due) return;
    armed_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // armed again for a sooner time
      step(true, [this] {
        armed_.reset();
        enforce_limits(Clock::now());
      });
    });
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* driver = static_cast<Driver*>(user);
    driver->curl_due_.reset();
    if (ms >= 0) driver->curl_due_ = driver->round_.now() + std::chrono::milliseconds(ms);
    return 0;
  }

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
    static_cast<Driver*>(user)->socket_changed(easy, socket, what);
    return 0;
  }

  // The sockets of connections are opened here, so that their watches can outlive a transfer:
  // an idle connection in curl's cache keeps its registration with the loop until curl closes
  // it or a transfer waited for on its caller's thread takes it, and the next transfer the loop
  // runs on it costs no new one.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const int socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket >= 0) static_cast<Driver*>(user)->connections_.insert(socket);
    return socket < 0 ? CURL_SOCKET_BAD : socket;
  }

  static int on_close_socket(void* user, curl_socket_t socket) {
    auto* driver = static_cast<Driver*>(user);
    driver->connections_.erase(socket);
    driver->forget(socket);
    return ::close(socket);
  }

  void socket_changed(CURL* easy, curl_socket_t socket, int what) {
    if (auto found = active_.find(easy); found != active_.end() && found->second->on_caller) {
      // The loop stops watching a connection that a caller polls itself, unless a transfer of
      // the loop shares it: a watch left idle by an earlier transfer would wake the loop for
      // every request and reply sent on it.
      if (auto watch = watches_.find(socket); watch != watches_.end() && watch->second->wanted == 0)
        forget(socket);
      return found->second->note_caller_socket(socket, what);
    }
    if (what == CURL_POLL_REMOVE && !watches_.contains(socket)) return;
    if (what == CURL_POLL_REMOVE && !connections_.contains(socket)) return forget(socket);
    if (what == CURL_POLL_REMOVE) what = 0;  // the watch stays for the next transfer
    std::shared_ptr<Watch>& watch = watches_[socket];
    if (!watch) {
      auto fresh = std::make_shared<Watch>(io_, socket);
      boost::system::error_code ec;
      fresh->descriptor.assign(socket, ec);
      if (ec) {
        watches_.erase(socket);
        unwatchable_.emplace_back(easy, "cannot watch the connection: " + ec.message());
        return;
      }
      watch = std::move(fresh);
    }
    watch->wanted = what;
    wait_for(watch);
  }

  // Starts the waits curl wants that are not pending yet.
  void wait_for(const std::shared_ptr<Watch>& watch) {
    if (watch->gone) return;
    using Base = asio::posix::descriptor_base;
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(
          Base::wait_read,
          [this, watch](const boost::system::error_code& ec) { socket_ready(watch, true, ec); });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(
          Base::wait_write,
          [this, watch](const boost::system::error_code& ec) { socket_ready(watch, false, ec); });
    }
  }

  void socket_ready(const std::shared_ptr<Watch>& watch, bool readable,
                    const boost::system::error_code& ec) {
    step(true, [&] {
      (readable ? watch->reading : watch->writing) = false;
      if (watch->gone || ec == asio::error::operation_aborted) return;
      if ((watch->wanted & (readable ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      const int event = ec ? CURL_CSELECT_ERR : readable ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      int running = 0;
      curl_multi_socket_action(multi_, watch->socket, event, &running);
      wait_for(watch);  // curl reads and writes until it would block: wait for the next turn
    });
  }

  // Polls the transfer's sockets on this thread and hands what is ready to curl, until `ready`
  // holds (true) or the wait has to give the thread back (false): its time is up, a job arrived
  // for the task, the transfer changed elsewhere (these two set `interrupted`: `wake_fd` was
  // written), or curl only waits for a time-out.
  // A wait that ends with `ready` holding fills in `end`, and leaves the lock unlocked when the
  // transfer is finished.
  bool poll_on_caller(std::unique_lock<std::mutex>& lock, Transfer& transfer,
                      TransferWait::Ready ready, int wake_fd, bool& interrupted,
                      std::optional<CallerWaitEnd>& end) {
    const auto give_up = Clock::now() + kCallerWait;
    thread_local std::vector<pollfd> fds;  // kept for the thread's next wait
    for (bool first = true;; first = false) {
      Active* a = find(transfer);
      if (a == nullptr) return false;
      fds.clear();
      for (const auto& [socket, what] : a->caller_sockets) {
        const short events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                                ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
        if (events != 0) fds.push_back({socket, events, 0});
      }
      if (fds.empty()) return false;
      fds.push_back({wake_fd, POLLIN, 0});
      // The first poll has all the time: it starts as soon as the wait does.
      const auto left = first
                            ? kCallerWait
                            : std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return false;
      lock.unlock();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      lock.lock();
      if (n > 0 && fds.back().revents != 0) interrupted = true;
      if (n <= 0 || interrupted) return false;
      fds.pop_back();
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        const int event =
            ((p.revents & POLLIN) != 0 ? CURL_CSELECT_IN : 0) |
            ((p.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
            ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
        int running = 0;
        curl_multi_socket_action(multi_, p.fd, event, &running);
      }
      settle();
      Woken woken;
      woken.take(round_.woken);
      if (woken.list.empty()) continue;
      lock.unlock();
      CallerWaitEnd ended;
      bool done = false;
      for (const auto& changed : woken.list) {
        if (changed.get() == &transfer) {
          done = wake_waiter_if(transfer, ready, ended);
        } else {
          wake_waiter(*changed);
        }
      }
      if (done) {
        end = ended;
        if (!ended.finished) lock.lock();
        return true;
      }
      lock.lock();
    }
  }

  // Hands the sockets of a transfer waited for on its caller's thread to the loop. Each is
  // registered afresh, which reports what became ready meanwhile: an older registration may
  // have seen that and, with no wait pending then, let it pass.
  void leave_caller(Active& a) {
    a.on_caller = false;
    const auto sockets = std::move(a.caller_sockets);
    a.caller_sockets.clear();
    for (const auto& [socket, what] : sockets) {
      forget(socket);
      socket_changed(a.easy, socket, what);
    }
  }

  void forget(curl_socket_t socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    found->second->gone = true;
    (void)found->second->descriptor.release();  // ends its waits; the socket stays open
    watches_.erase(found);
  }

  Active* find(const Transfer& transfer) {
    for (auto& [easy, active] : active_)
      if (active->transfer.get() == &transfer) return active.get();
    return nullptr;
  }

  void unpause(Transfer& transfer) {
    Active* a = find(transfer);
    if (a == nullptr || !a->paused) return;
    a->paused = false;
    a->last_activity = round_.now();
    {
      std::lock_guard lock(transfer.mutex);
      transfer.paused = false;
    }
    if (const auto idle = transfer.request.limits.idle; idle && a->connected)
      round_.deadline(a->last_activity + *idle);
    curl_easy_pause(a->easy, CURLPAUSE_CONT);
  }

  void set_fixed_options(CURL* easy);
  bool configure(Active& a);
  void add(std::shared_ptr<Transfer> transfer) {
    ActiveMap::node_type idle = take_idle(transfer->request);
    std::unique_ptr<Active> fresh;
    if (idle.empty()) {
      fresh = std::make_unique<Active>();
      fresh->easy = curl_easy_init();
    }
    Active& a = idle.empty() ? *fresh : *idle.mapped();
    a.transfer = std::move(transfer);
    a.round = &round_;
    a.started = a.last_activity = round_.now();
    if (a.easy == nullptr || !configure(a) || curl_multi_add_handle(multi_, a.easy) != CURLM_OK) {
      fail(a, "cannot start the transfer");
      return;
    }
    if (const auto total = a.transfer->request.limits.total) round_.deadline(a.started + *total);
    // Waited for on the caller's thread when nothing else needs the loop; a caller on a worker
    // blocks it, so that takes a second worker.
    a.on_caller = g_transfers.fetch_add(1) == 0 && has_several_cores() &&
                  async::detail::current_context() != nullptr;
    if (idle.empty()) {
      active_.emplace(a.easy, std::move(fresh));
    } else {
      active_.insert(std::move(idle));
    }
    load_.fetch_add(1, std::memory_order_relaxed);
  }

  void fail(Active& a, const std::string& reason) {
    Transfer& t = *a.transfer;
    std::lock_guard lock(t.mutex);
    t.finished = true;
    t.error = reason;
    round_.wake(a.transfer);
  }

  void succeed(Active& a) {
    Transfer& t = *a.transfer;
    std::lock_guard lock(t.mutex);
    a.publish_headers_locked();
    t.finished = true;
    round_.wake(a.transfer);
  }

  // An idle handle for the transfer, in its record, or none: one whose last transfer was a POST
  // of a text body keeps its options for another such POST, which sets only those that differ
  // per request; any other is reset first.
  ActiveMap::node_type take_idle(const HttpRequest& request) {
    if (idle_.empty()) return {};
    ActiveMap::node_type node = std::move(idle_.back());
    idle_.pop_back();
    if (node.mapped()->easy_configured && !is_text_post(request)) node.mapped()->forget_options();
    return node;
  }

  void remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    ActiveMap::node_type node = active_.extract(easy);
    load_.fetch_sub(1, std::memory_order_relaxed);
    g_transfers.fetch_sub(1);
    if (idle_.size() >= kIdleEasyHandles) return;  // the record cleans its handle up
    // The handle points at its header list and mime parts: a text POST's handle keeps its
    // options and header list; any other is reset first.
    Active& a = *node.mapped();
    if (!is_text_post(a.transfer->request)) a.forget_options();
    a.recycle();
    idle_.push_back(std::move(node));
  }

  void collect_finished() {
    for (auto& [easy, reason] : unwatchable_) {
      auto found = active_.find(easy);
      if (found == active_.end()) continue;
      fail(*found->second, reason);
      remove(easy);
    }
    unwatchable_.clear();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      Active& a = *found->second;
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        succeed(a);
      } else {
        fail(a, failure_reason(a, code));
      }
      remove(message->easy_handle);
    }
  }

  // The idle and total limits; the connect limit is curl's.
  std::optional<Clock::time_point> deadline(const Active& a, bool& idle) const {
    const HttpLimits& limits = a.transfer->request.limits;
    std::optional<Clock::time_point> soonest;
    bool headers_done;
    {
      std::lock_guard lock(a.transfer->mutex);
      headers_done = a.transfer->headers_done;
    }
    if (limits.total && (!a.transfer->streaming || !headers_done))
      soonest = a.started + *limits.total;
    if (limits.idle && a.connected && !a.paused) {
      const auto quiet = a.last_activity + *limits.idle;
      if (!soonest || quiet < *soonest) {
        soonest = quiet;
        idle = true;
      }
    }
    return soonest;
  }

  // Ends the transfers past a deadline and tells the timer the soonest of the others.
  void enforce_limits(Clock::time_point now) {
    std::vector<CURL*> expired;
    for (auto& [easy, a] : active_) {
      bool idle = false;
      const auto due = deadline(*a, idle);
      if (!due) continue;
      if (*due > now) {
        round_.deadline(*due);
        continue;
      }
      fail(*a, idle ? "timed out waiting for data" : "request timed out");
      expired.push_back(easy);
    }
    for (CURL* easy : expired) remove(easy);
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;     // when the timer fires, when it is armed
  std::optional<Clock::time_point> curl_due_;  // when curl wants its time-outs run
  std::mutex mutex_;                           // held for every use of curl and of the members
  CURLSH* const share_;  // the DNS answers and TLS sessions every multi handle shares
  CURLM* multi_ = nullptr;
  std::atomic<std::size_t> load_{0};
  Round round_;
  ActiveMap active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> connections_;  // the sockets curl opened through the driver
  std::vector<std::pair<CURL*, std::string>> unwatchable_;  // to fail after the current curl call
  // Handles kept for the next transfers, each in its record and the map entry it last had, so
  // that starting a transfer allocates neither; those of a text POST keep their options and the
  // header list they point at.
  std::vector<ActiveMap::node_type> idle_;
};

// A multipart part's bytes, read in place from the request (which the transfer holds until its
// mime handle is freed), so an upload is never copied: a large file costs its size once.
struct PartReader {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t items, void* arg) {
  auto* reader = static_cast<PartReader*>(arg);
  const std::size_t n = std::min(size * items, reader->data->size() - reader->offset);
  std::memcpy(buffer, reader->data->data() + reader->offset, n);
  reader->offset += n;
  return n;
}

int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* reader = static_cast<PartReader*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader->data->size())
    return CURL_SEEKFUNC_CANTSEEK;
  reader->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_part(void* arg) {
  delete static_cast<PartReader*>(arg);
}

bool set_body(Active& a) {
  const HttpRequest& r = a.transfer->request;
  CURL* e = a.easy;
  if (const auto* text = std::get_if<std::string>(&r.body)) {
    if (const auto size = static_cast<curl_off_t>(text->size()); size != a.body_size_set) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      a.body_size_set = size;
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, text->data());
  } else if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&r.body)) {
    a.mime = curl_mime_init(e);
    for (const auto& part : *parts) {
      curl_mimepart* p = curl_mime_addpart(a.mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), read_part, seek_part,
                        free_part, new PartReader{&part.data});
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, a.mime);
  }
  if (r.method == "GET" && std::holds_alternative<std::monostate>(r.body)) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return true;
}

// "Expect:" turns off curl's 100-continue round trip.
constexpr std::string_view kNoExpect = "Expect:";

// Whether curl could start the request with a 100-continue round trip: only for a body that may
// be large to it (over 1024 bytes to older versions, 1 MB to later ones), whose list then ends in
// `kNoExpect`. Any other request goes without that line, which curl would look through for each
// header it might add.
bool may_expect_continue(const HttpRequest& r) {
  if (std::holds_alternative<std::monostate>(r.body)) return false;
  const auto* text = std::get_if<std::string>(&r.body);
  return text == nullptr || text->size() > 1024;
}

// "Name: value", or "Name;", curl's form for a header sent with an empty value.
bool is_header_line(std::string_view line, const HttpHeader& header) {
  if (!line.starts_with(header.name)) return false;
  line.remove_prefix(header.name.size());
  if (header.value.empty()) return line == ";";
  return line.starts_with(": ") && line.substr(2) == header.value;
}

// Whether `list` holds exactly the lines `set_headers` writes for `headers`.
bool holds_header_lines(const curl_slist* list, const std::vector<HttpHeader>& headers,
                        bool no_expect) {
  for (const auto& header : headers) {
    if (list == nullptr || !is_header_line(list->data, header)) return false;
    list = list->next;
  }
  if (!no_expect) return list == nullptr;
  return list != nullptr && list->data == kNoExpect && list->next == nullptr;
}

// The header list a handle kept from its last transfer serves again when it holds the same lines.
bool set_headers(Active& a) {
  const std::vector<HttpHeader>& headers = a.transfer->request.headers;
  const bool no_expect = may_expect_continue(a.transfer->request);
  if (holds_header_lines(a.header_list, headers, no_expect)) {
    if (a.easy_configured) return true;  // the handle points at it already
  } else {
    curl_slist_free_all(std::exchange(a.header_list, nullptr));
    for (const auto& header : headers) {
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      a.header_list = curl_slist_append(a.header_list, line.c_str());
    }
    if (no_expect) a.header_list = curl_slist_append(a.header_list, kNoExpect.data());
  }
  return curl_easy_setopt(a.easy, CURLOPT_HTTPHEADER, a.header_list) == CURLE_OK;
}

// The options every transfer of the driver sets alike.
void Driver::set_fixed_options(CURL* e) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

// The fixed options unless the handle holds them, and every option that differs per request
// (all of them set each time, so that none is left over from the handle's last transfer).
bool Driver::configure(Active& a) {
  const HttpRequest& r = a.transfer->request;
  CURL* e = a.easy;
  if (!a.easy_configured) {
    set_fixed_options(e);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &a);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &a);
  }
  if (r.url != a.url_set) {
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    a.url_set = r.url;
  }
  if (const long follow = r.follow_redirects ? 1L : 0L; follow != a.follow_set) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow);
    a.follow_set = follow;
  }
  if (const long connect = r.limits.connect ? static_cast<long>(r.limits.connect->count()) : 0L;
      connect != a.connect_set) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect);
    a.connect_set = connect;
  }
  const bool ok = set_headers(a) && set_body(a);
  a.easy_configured = true;
  return ok;
}

// The locks of the share handle, whose caches the multi handles use from their own threads.
class ShareLocks {
 public:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->of(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->of(data).unlock();
  }

 private:
  std::mutex& of(curl_lock_data data) {
    const auto at = static_cast<std::size_t>(data);
    return locks_[at < locks_.size() ? at : 0];
  }
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The multi handles, each with its own lock, so that concurrent transfers run curl on several
// threads at once. A transfer stays on the handle it starts on; it starts on the one with the
// fewest transfers in progress, the first one on a tie, so that requests made one after another
// all go through the first and reuse its connections.
class Drivers {
 public:
  // Null when the runtime's event loop cannot be built. Lives until the process ends; a child
  // made by fork() makes its own on the event loop of its own runtime, and never touches the
  // connections it inherited (they are the parent's).
  static Drivers* instance() {
    static core::PerProcess<Drivers> drivers;
    return drivers.get(make);
  }

  std::size_t pick() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < drivers_.size() && drivers_[best]->load() != 0; ++i)
      if (drivers_[i]->load() < drivers_[best]->load()) best = i;
    return best;
  }
  Driver& at(std::size_t index) { return *drivers_[index]; }

 private:
  static Drivers* make() {
    asio::io_context* io = async::detail::event_loop();
    return io == nullptr ? nullptr : new Drivers(*io);
  }

  explicit Drivers(asio::io_context& io) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, ShareLocks::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, ShareLocks::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    const std::size_t n =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxMultiHandles);
    for (std::size_t i = 0; i < n; ++i) drivers_.push_back(std::make_unique<Driver>(io, share_));
  }

  ShareLocks locks_;
  CURLSH* share_ = nullptr;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

}  // namespace

void start_transfer(const std::shared_ptr<Transfer>& transfer) {
  if (Drivers* drivers = Drivers::instance()) {
    transfer->driver = drivers->pick();
    return drivers->at(transfer->driver).start(transfer);
  }
  std::lock_guard lock(transfer->mutex);
  transfer->finished = true;
  transfer->error = "cannot start the transfer";
}

void resume_transfer(const std::shared_ptr<Transfer>& transfer) {
  if (Drivers* drivers = Drivers::instance()) drivers->at(transfer->driver).resume(*transfer);
}

bool wait_on_caller(Transfer& transfer, TransferWait::Ready ready) {
  {
    std::lock_guard lock(transfer.mutex);
    if (ready(transfer)) return true;
  }
  Drivers* drivers = Drivers::instance();
  return drivers != nullptr && drivers->at(transfer.driver).wait_on_caller(transfer, ready);
}

void cancel_transfer(const std::shared_ptr<Transfer>& transfer) {
  if (Drivers* drivers = Drivers::instance()) drivers->at(transfer->driver).cancel(*transfer);
}

}  // namespace kel::http::detail
