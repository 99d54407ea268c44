/*
 * Checks an HTTP request, hands it to the transfer driver and lets a coroutine wait for the
 * answer, either whole or as a stream of chunks. The waiting side and the driver share one
 * Transfer, whose mutex guards its results while it runs. `begin` refuses or starts it; the
 * callers then wait on a predicate, read the result, and cancel the transfer when they are
 * abandoned before it finished. Failure texts go through `redact_secrets`, which removes the
 * request's secrets in plain, percent-encoded and base64 form.
 */
#include "core/http/http_client.h"

#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "core/http/transfer_driver.h"
#include "core/http_status.h"
#include "core/quoted_input.h"
#include "core/text_match.h"
#include "core/trace.h"

namespace kel::http {

namespace {

constexpr std::string_view kTarget = "kel_core::http";
// Shorter secrets, and shorter base64 forms of longer ones, are left alone: they would redact
// common words along with the secret (a test key "x" would take every x of a text).
constexpr std::size_t kShortestRedacted = 8;

// RFC 9110 token characters, by byte value.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token(std::string_view name) {
  // The cast keeps the index within 0 to 255: a plain char may be signed, and a byte such as 0xE9
  // would index before the table.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

void replace_all(std::string& text, std::string_view what) {
  static constexpr std::string_view kMark = "[REDACTED]";
  if (what.empty()) return;
  // The search resumes behind the mark just inserted. Searching from `at` again would never end
  // for a secret such as "REDACTED", which the mark itself contains.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + kMark.size()))
    text.replace(at, what.size(), kMark);
}

// RFC 3986 unreserved characters, which percent-encoding leaves as they are.
bool is_unreserved(char c) {
  return core::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The base64 characters that `secret` alone decides when it stands `shift` bytes (0 to 2) into
// an encoded text: those of the characters around it depend on the bytes next to it too.
std::string base64_core(std::string_view secret, std::size_t shift, bool url_safe) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrlSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = url_safe ? kUrlSafe : kStandard;
  std::string bytes(shift, '\0');
  bytes.append(secret);
  // Worked for an 8-byte secret at shift 1: the pad fills bits 0 to 7, so characters 0 and 1 touch
  // it and `first` is 13 / 6 = 2; `end` is 72 / 6 = 12, which leaves the ten characters 2 to 11.
  const std::size_t first = (8 * shift + 5) / 6;  // the first character without a pad bit
  const std::size_t end = 8 * bytes.size() / 6;   // past the last one without a following bit
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t bit = 6 * i;
    const auto byte = [&](std::size_t at) {
      // The second byte of a pair may lie past the end. The zero read there never reaches the
      // output, since every character below `end` takes its six bits from real bytes.
      return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
    };
    // Six bits can straddle two bytes, so both are joined into 16 bits. Character 1 starts at bit
    // 6: it takes bytes 0 and 1 and shifts right by 10 - 6 = 4.
    const unsigned pair = (byte(bit / 8) << 8) | byte(bit / 8 + 1);
    out.push_back(alphabet[(pair >> (10 - bit % 8)) & 63]);
  }
  return out;
}

bool has_http_scheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  return core::equal_ignoring_ascii_case(scheme, "http") ||
         core::equal_ignoring_ascii_case(scheme, "https");
}

// The first problem of the request that stops it before anything is sent.
std::optional<std::string> refusal(const HttpRequest& r) {
  if (!has_http_scheme(r.url)) return "only http and https URLs are supported";
  if (!is_token(r.method)) return "invalid method";
  for (const auto& header : r.headers) {
    if (!is_token(header.name)) return "invalid header name";
    // A line break in a value would end the header early and let the rest be read as further
    // headers. The error names the header but leaves out its value.
    if (core::has_line_break_or_nul(header.value))
      return "invalid value for header " + header.name + ": CR, LF or NUL";
  }
  return std::nullopt;
}

// "<METHOD> <url>" with the request's secrets removed, as errors and events name a request; made
// only when one is reported.
std::string request_text(const HttpRequest& r) {
  return r.method + " " + redact_secrets(r.url, r.secrets);
}

// Returns null exactly when `refused` has been set. The request is moved into the transfer only at
// the end, because the check and the trace event still read it.
std::shared_ptr<detail::Transfer> begin(HttpRequest&& request, bool streaming,
                                        std::optional<std::string>& refused) {
  if (auto problem = refusal(request)) {
    // Redacted once more as a whole: `request_text` cleans only the URL, and the method and a
    // quoted header name stand here as the caller gave them.
    refused = redact_secrets(request_text(request) + ": " + *problem, request.secrets);
    return nullptr;
  }
  if (core::tracing_enabled()) {
    core::trace_event(core::TraceLevel::debug, kTarget, "http request",
                      {{"method", request.method}, {"url", request_text(request)}});
  }
  auto transfer = std::make_shared<detail::Transfer>(std::move(request), streaming);
  detail::start_transfer(transfer);
  return transfer;
}

// Outside the coroutines: g++ 12 cannot build an initializer list inside one.
void trace_response(const detail::Transfer& t) {
  if (!core::tracing_enabled()) return;
  core::trace_event(core::TraceLevel::debug, kTarget, "http response",
                    {{"url", request_text(t.request)}, {"status", t.status}});
}

// Precondition: `t.error` is set. The whole line is redacted, as the error text may repeat parts
// of the request.
std::string failure_text(const detail::Transfer& t) {
  return redact_secrets(request_text(t.request) + ": " + *t.error, t.request.secrets);
}

bool has_finished(const detail::Transfer& t) {
  return t.finished;
}
bool has_head(const detail::Transfer& t) {
  // A transfer can finish without ever having a head, so the end must satisfy the wait too; the
  // caller then looks at `headers_done` to tell the two apart.
  return t.headers_done || t.finished;
}
bool has_body_or_end(const detail::Transfer& t) {
  return !t.body.empty() || t.finished;
}

// Ends the transfer when the awaiting task is abandoned before it finished.
class CancelUnlessFinished {
 public:
  explicit CancelUnlessFinished(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
  CancelUnlessFinished(const CancelUnlessFinished&) = delete;
  CancelUnlessFinished& operator=(const CancelUnlessFinished&) = delete;
  ~CancelUnlessFinished() {
    // Null after `dismiss`, and when a stream without a transfer is ended: there is nothing to
    // cancel.
    if (!transfer_) return;
    bool finished;
    {
      std::lock_guard lock(transfer_->mutex);
      finished = transfer_->finished;
    }
    // The flag was copied under the lock, which is released again before the driver is called.
    if (!finished) detail::cancel_transfer(transfer_);
  }
  void dismiss() { transfer_.reset(); }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

}  // namespace

std::string_view HttpResponse::reason() const {
  return core::status_reason_phrase(status);
}

std::string percent_encode(std::string_view text, bool keep_slash, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". The unsigned type keeps `c >> 4` within
  // the 16 digits.
  for (unsigned char c : text) {
    if (is_unreserved(static_cast<char>(c)) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < kShortestRedacted) continue;
    replace_all(text, secret);
    // A secret of unreserved characters alone is its own percent-encoded form.
    if (!std::all_of(secret.begin(), secret.end(), is_unreserved)) {
      // Encoders differ in the case of their hex digits, so both spellings are looked for.
      replace_all(text, percent_encode(secret, false, true));
      replace_all(text, percent_encode(secret, false, false));
    }
    // Base64 packs three bytes into four characters, so a secret's encoding depends on its offset
    // modulo 3 in the encoded text. All three offsets are tried, in both alphabets.
    for (std::size_t shift = 0; shift < 3; ++shift) {
      for (const bool url_safe : {false, true}) {
        const std::string core = base64_core(secret, shift, url_safe);
        if (core.size() >= kShortestRedacted) replace_all(text, core);
      }
    }
  }
  return text;
}

BodyText cut_body(std::string text, std::size_t max_bytes) {
  // A text of exactly `max_bytes` is whole and not marked as cut.
  if (text.size() <= max_bytes) return {std::move(text), false};
  text.resize(core::utf8_prefix(text, max_bytes).size());
  return {std::move(text), true};
}

std::string quote_redacted_text(std::string redacted, bool cut) {
  BodyText quoted = cut_body(std::move(redacted), kQuotedTextBytes);
  // The mark comes on top of the limit, so the result may exceed `kQuotedTextBytes` by six bytes.
  // `cut` says that the text had already been shortened before it came here.
  if (quoted.cut || cut) quoted.text += " [cut]";
  return std::move(quoted.text);
}

std::string quote_peer_text(std::string_view text, const std::vector<std::string>& secrets,
                            bool cut) {
  // Redaction comes before cutting: a secret split by the cut would no longer match, and its first
  // part would stay readable.
  return quote_redacted_text(redact_secrets(std::string(text), secrets), cut);
}

async::Task<Result<BodyText>> read_body_up_to(HttpStream& stream, std::size_t max_bytes) {
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    // A failure midway drops the part already read.
    if (!chunk) co_return Err(std::move(chunk).error());
    if (!chunk.value()) co_return BodyText{std::move(body), false};
    if (body.empty()) {
      body = std::move(*chunk.value());
    } else {
      body += *chunk.value();
    }
    // Checked after appending, so a body of exactly the limit is read on until its end is seen.
    // With a limit of 10, chunks of 6 and 5 bytes stop here at 11, and the rest stays unread in
    // the stream.
    if (body.size() > max_bytes) co_return cut_body(std::move(body), max_bytes);
  }
}

async::Task<Result<HttpResponse>> http_send(HttpRequest request) {
  std::optional<std::string> refused;
  auto transfer = begin(std::move(request), false, refused);
  if (!transfer) co_return Err(std::move(*refused));
  CancelUnlessFinished guard(transfer);
  if (!detail::wait_on_caller(*transfer, has_finished))
    co_await detail::wait_until(*transfer, has_finished);
  // Declared after `guard`, so it is destroyed first. The guard's destructor takes the same mutex
  // and would deadlock if this lock were still held.
  std::lock_guard lock(transfer->mutex);
  if (transfer->error) co_return Err(failure_text(*transfer));
  trace_response(*transfer);
  co_return HttpResponse{transfer->status, std::move(transfer->headers), std::move(transfer->body)};
}

async::Task<Result<HttpStream>> http_open_stream(HttpRequest request) {
  std::optional<std::string> refused;
  auto transfer = begin(std::move(request), true, refused);
  if (!transfer) co_return Err(std::move(*refused));
  CancelUnlessFinished guard(transfer);
  if (!detail::wait_on_caller(*transfer, has_head))
    co_await detail::wait_until(*transfer, has_head);
  std::uint16_t status;
  std::vector<HttpHeader> headers;
  bool ended;
  {
    std::lock_guard lock(transfer->mutex);
    // Only a transfer that ended without a head fails here. An error after the head still opens
    // the stream, and reading the body reports it.
    if (!transfer->headers_done) co_return Err(failure_text(*transfer));
    status = transfer->status;
    headers = std::move(transfer->headers);  // published once, read by nothing else
    ended = transfer->finished;
  }
  guard.dismiss();  // the stream owns the transfer from here
  co_return HttpStream(std::move(transfer), status, std::move(headers), ended);
}

HttpStream::HttpStream(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
                       std::vector<HttpHeader> headers, bool ended)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      ended_(ended) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    // Takes over the old transfer and cancels it, if unfinished, when this block ends. Without the
    // self-assignment check, a stream assigned to itself would lose its own transfer this way.
    CancelUnlessFinished previous(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    ended_ = other.ended_;
  }
  return *this;
}

void HttpStream::end_transfer() {
  // Leaves `transfer_` null, so a second call does nothing, but `next_chunk` and `secrets` must
  // not be called afterwards.
  CancelUnlessFinished end(std::move(transfer_));
}

std::string_view HttpStream::reason() const {
  return core::status_reason_phrase(status_);
}

const std::vector<std::string>& HttpStream::secrets() const {
  return transfer_->request.secrets;
}

async::Task<Result<std::optional<std::string>>> HttpStream::next_chunk() {
  // A copy of its own keeps the transfer alive while this coroutine is suspended, even if the
  // stream is moved from or ended meanwhile.
  auto transfer = transfer_;
  if (!detail::wait_on_caller(*transfer, has_body_or_end))
    co_await detail::wait_until(*transfer, has_body_or_end);
  std::string chunk;
  bool resume = false;
  {
    std::lock_guard lock(transfer->mutex);
    // Takes all that has gathered since the last call, leaving the buffer empty for the driver.
    chunk.swap(transfer->body);
    resume = transfer->paused;
    transfer->paused = false;
    // Bytes received before a failure are handed out first: with "abc" buffered and an error set,
    // this call returns "abc" and the next one the error.
    if (chunk.empty() && transfer->error) co_return Err(failure_text(*transfer));
  }
  if (resume) detail::resume_transfer(transfer);
  // The wait ended with no bytes and no error, so the body is complete; none tells the caller so.
  if (chunk.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(chunk));
}

// Never waits: none means the transfer is still running. Otherwise it gives what `next_chunk` has
// not yet taken, or the failure, in which case bytes still buffered are not returned.
std::optional<Result<std::string>> HttpStream::rest_if_ended() {
  if (!ended_) {
    std::lock_guard lock(transfer_->mutex);
    if (!transfer_->finished) return std::nullopt;
    ended_ = true;
  }
  // A finished transfer changes no more (the driver let go of it), so it is read without the
  // lock once it was seen finished under it.
  if (transfer_->error) return Result<std::string>(Err(failure_text(*transfer_)));
  return Result<std::string>(std::move(transfer_->body));
}

}  // namespace kel::http
