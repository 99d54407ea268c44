#include "core/http/transfer_driver.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

namespace kel::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Reset easy handles kept for reuse; more are cleaned up.
constexpr std::size_t kIdleEasyHandles = 32;

void wake_waiter(Transfer& t) {
  std::shared_ptr<async::detail::WakeNode> waiter;
  {
    std::lock_guard lock(t.mutex);
    waiter = std::move(t.waiter);
  }
  if (waiter) async::detail::wake(waiter);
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

// The driver's own record of one transfer in progress.
struct Active {
  std::shared_ptr<Transfer> transfer;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = Clock::now();
  bool connected = false;
  bool paused = false;
  bool changed = false;  // the transfer changed since its waiter was last woken
  std::uint16_t status = 0;
  std::vector<HttpHeader> pending_headers;

  ~Active() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_mime_free(mime);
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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trim(std::string_view(data, length));
  a->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    a->pending_headers.clear();
    const auto blank = line.find(' ');
    a->status =
        blank == std::string_view::npos
            ? 0
            : static_cast<std::uint16_t>(std::atoi(std::string(line.substr(blank + 1, 3)).c_str()));
    return length;
  }
  if (line.empty()) {
    if (!a->is_final()) return length;
    std::lock_guard lock(a->transfer->mutex);
    a->publish_headers_locked();
    a->changed = true;
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    a->pending_headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  const std::size_t length = size * count;
  a->last_activity = Clock::now();
  Transfer& t = *a->transfer;
  std::lock_guard lock(t.mutex);
  if (t.streaming && t.body.size() >= kStreamBufferBytes) {
    // curl keeps this piece and hands it over again once resumed.
    t.paused = true;
    a->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  a->publish_headers_locked();
  t.body.append(data, length);
  a->changed = true;
  return length;
}

// Called once the connection is up, just before the request is sent.
int on_connected(void* user, char*, char*, int, int) {
  auto* a = static_cast<Active*>(user);
  a->connected = true;
  a->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

class Driver {
 public:
  static Driver& instance() {
    static Driver* driver = new Driver();  // lives until the process ends
    return *driver;
  }

  enum class Op { start, resume, cancel };
  void post(Op op, std::shared_ptr<Transfer> transfer) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = commands_.empty();
      commands_.push_back({op, std::move(transfer)});
    }
    // Commands queued behind another are taken with it: that one's wake-up serves them all.
    if (first) curl_multi_wakeup(multi_);
  }

 private:
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      run_commands();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_finished();
      enforce_limits(Clock::now());
      wake_changed();
      curl_multi_poll(multi_, nullptr, 0, next_wait_ms(), nullptr);
    }
  }

  void run_commands() {
    std::deque<Command> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) {
      switch (command.op) {
        case Op::start:
          start(std::move(command.transfer));
          break;
        case Op::resume:
          resume(*command.transfer);
          break;
        case Op::cancel:
          if (Active* a = find(*command.transfer)) remove(a->easy);
          break;
      }
    }
  }

  Active* find(const Transfer& transfer) {
    for (auto& [easy, active] : active_)
      if (active->transfer.get() == &transfer) return active.get();
    return nullptr;
  }

  void resume(Transfer& transfer) {
    Active* a = find(transfer);
    if (a == nullptr || !a->paused) return;
    a->paused = false;
    a->last_activity = Clock::now();
    {
      std::lock_guard lock(transfer.mutex);
      transfer.paused = false;
    }
    curl_easy_pause(a->easy, CURLPAUSE_CONT);
  }

  bool configure(Active& a);
  void start(std::shared_ptr<Transfer> transfer) {
    auto a = std::make_unique<Active>();
    a->transfer = std::move(transfer);
    a->easy = take_easy();
    if (a->easy == nullptr || !configure(*a) ||
        curl_multi_add_handle(multi_, a->easy) != CURLM_OK) {
      fail(*a, "cannot start the transfer");
      return;
    }
    CURL* easy = a->easy;
    active_.emplace(easy, std::move(a));
  }

  void fail(Active& a, const std::string& reason) {
    Transfer& t = *a.transfer;
    std::lock_guard lock(t.mutex);
    t.finished = true;
    t.error = reason;
    woken_.push_back(a.transfer);
  }

  void succeed(Active& a) {
    Transfer& t = *a.transfer;
    std::lock_guard lock(t.mutex);
    a.publish_headers_locked();
    t.finished = true;
    woken_.push_back(a.transfer);
  }

  // Wakes each transfer's waiter once for everything that happened in one round (a small reply's
  // head, body and end usually arrive together).
  void wake_changed() {
    for (auto& [easy, a] : active_) {
      if (!a->changed) continue;
      a->changed = false;
      woken_.push_back(a->transfer);
    }
    for (const auto& transfer : woken_) wake_waiter(*transfer);
    woken_.clear();
  }

  CURL* take_easy() {
    if (idle_easy_.empty()) return curl_easy_init();
    CURL* easy = idle_easy_.back();
    idle_easy_.pop_back();
    return easy;
  }

  void remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    auto found = active_.find(easy);
    std::unique_ptr<Active> a = std::move(found->second);
    active_.erase(found);
    a->easy = nullptr;
    // Reset before `a` goes: the handle still points at its header list and mime parts.
    if (idle_easy_.size() < kIdleEasyHandles) {
      curl_easy_reset(easy);
      idle_easy_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void collect_finished() {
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
        fail(a, describe(code));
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

  void enforce_limits(Clock::time_point now) {
    std::vector<CURL*> expired;
    for (auto& [easy, a] : active_) {
      bool idle = false;
      const auto due = deadline(*a, idle);
      if (!due || *due > now) continue;
      fail(*a, idle ? "timed out waiting for data" : "request timed out");
      expired.push_back(easy);
    }
    for (CURL* easy : expired) remove(easy);
  }

  int next_wait_ms() const {
    long curl_wait = -1;
    curl_multi_timeout(multi_, &curl_wait);
    long wait = curl_wait < 0 ? 1000 : std::min(curl_wait, 1000L);
    const auto now = Clock::now();
    for (const auto& [easy, a] : active_) {
      bool idle = false;
      if (const auto due = deadline(*a, idle)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        wait = std::min<long>(wait, std::max<long>(left, 0));
      }
    }
    return static_cast<int>(wait);
  }

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mutex_;
  std::deque<Command> commands_;
  std::unordered_map<CURL*, std::unique_ptr<Active>> active_;
  std::vector<std::shared_ptr<Transfer>> woken_;  // finished this round, to be woken
  std::vector<CURL*> idle_easy_;                  // reset handles kept for the next transfers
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
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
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

bool set_headers(Active& a) {
  for (const auto& header : a.transfer->request.headers) {
    // "Name;" is curl's form for a header sent with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    a.header_list = curl_slist_append(a.header_list, line.c_str());
  }
  a.header_list = curl_slist_append(a.header_list, "Expect:");  // no 100-continue round trip
  return curl_easy_setopt(a.easy, CURLOPT_HTTPHEADER, a.header_list) == CURLE_OK;
}

bool Driver::configure(Active& a) {
  const HttpRequest& r = a.transfer->request;
  CURL* e = a.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &a);
  if (r.limits.connect)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limits.connect->count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &a);
  return set_headers(a) && set_body(a);
}

}  // namespace

void start_transfer(const std::shared_ptr<Transfer>& transfer) {
  Driver::instance().post(Driver::Op::start, transfer);
}

void resume_transfer(const std::shared_ptr<Transfer>& transfer) {
  Driver::instance().post(Driver::Op::resume, transfer);
}

void cancel_transfer(const std::shared_ptr<Transfer>& transfer) {
  Driver::instance().post(Driver::Op::cancel, transfer);
}

}  // namespace kel::http::detail
