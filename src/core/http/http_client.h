// The HTTP(S) client every remote part of the runtime uses.
//
// A request is sent with `http_send` (the whole body is collected) or opened
// with `http_open_stream` (the body is read chunk by chunk). Both are tasks;
// no thread waits for the network. Transfers run on the task runtime's event
// loop through a few process-wide curl multi handles (see transfer_driver.h
// for why), so connections, DNS answers and TLS sessions are reused across
// requests. The request's parts and the caps on a reply are in http_request.h.
//
// Guarantees:
// - Only http and https URLs are accepted; TLS peers are always verified.
//   Redirects are followed (at most 10, http(s) only) only when the request
//   asks for it. No User-Agent is sent, nor any header the caller did not
//   give besides Host, Accept and the body's framing; the caller's headers go
//   out in the caller's order.
// - A header name must be an HTTP token and a value must not hold CR, LF or
//   NUL; a request that breaks this is refused before anything is sent, and
//   the refusal names the header, never its value.
// - Limits: `connect` bounds establishing the connection, `idle` the longest
//   silence of the server (it restarts with every byte received, and a stream
//   the caller is slow to read does not count against it), `total` the whole
//   request until its body is complete. A stream is held to `total` only until
//   its headers arrive: a stream's body has an idle limit, not a total one.
// - A stream buffers at most about `kStreamBufferBytes` ahead of its reader;
//   beyond that the transfer pauses until the reader catches up.
// - Abandoning the awaiting task, or dropping a stream before its end, ends
//   the transfer and closes its connection.
// - Error texts read "<METHOD> <url>: <reason>". They hold no elapsed times,
//   and every secret of the request (raw, percent-encoded or in base64) is
//   replaced by "[REDACTED]" in them and in the debug events (target
//   "kel_core::http"). A status that is not 2xx is a response, not an error.
// - A whole reply (`http_send`) holds at most `kMaxReplyBodyBytes` of body;
//   a longer one fails. A stream's reader bounds what it keeps itself
//   (`read_body_up_to`). What a peer sent (a body, a header value) goes into
//   an error text only through `quote_peer_text`.
//
// Thread safety: the functions may be called from any task; a stream is a
// single-owner value read by one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/task.h"
#include "core/http/http_request.h"
#include "core/result.h"

namespace kel::http {

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // "Not Found"; "<unknown status code>" for an unregistered code.
  std::string_view reason() const;
};

// The most of a peer's text an error quotes, and the most of an error body read to quote it
// (enough beyond the quote that a secret cut off at the end of what was read is not quoted).
inline constexpr std::size_t kQuotedTextBytes = 4096;
inline constexpr std::size_t kQuoteReadBytes = 64 << 10;

namespace detail {
struct Transfer;
}

// A response whose body is read as it arrives.
class HttpStream {
 public:
  // Over a transfer whose head has arrived, with the status and headers taken from it, and
  // whether it was seen finished then.
  HttpStream(std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
             std::vector<HttpHeader> headers, bool ended);
  HttpStream(HttpStream&&) noexcept = default;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream() {
    if (transfer_ && !ended_) end_transfer();
  }

  std::uint16_t status() const { return status_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  std::string_view reason() const;
  // The secrets of the request, which no text quoted from this reply may show.
  const std::vector<std::string>& secrets() const;

  // The next piece of the body; none once it is complete. A transfer that
  // fails part-way reports its error after the pieces already delivered.
  async::Task<Result<std::optional<std::string>>> next_chunk();
  // Once the transfer has ended: the rest of the body, or the error it ended with, as reading
  // it chunk by chunk to its end would give it, without waiting. None while it still runs.
  std::optional<Result<std::string>> rest_if_ended();

 private:
  void end_transfer();  // unless it finished

  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::vector<HttpHeader> headers_;
  bool ended_ = false;  // the transfer was seen finished: dropping the stream ends nothing
};

async::Task<Result<HttpResponse>> http_send(HttpRequest request);

// Yields once the response headers have arrived.
async::Task<Result<HttpStream>> http_open_stream(HttpRequest request);

// What is kept of the rest of a body: at most the bytes asked for; `cut` when there was more.
struct BodyText {
  std::string text;
  bool cut = false;
};

// The rest of the stream's body, of which at most `max_bytes` are read: the reading stops at
// the first byte beyond them. Read errors are the stream's own.
async::Task<Result<BodyText>> read_body_up_to(HttpStream& stream, std::size_t max_bytes);

// `text` kept to at most `max_bytes`, cut at a character boundary.
BodyText cut_body(std::string text, std::size_t max_bytes);

// A peer's text as an error may quote it: every secret redacted (as `redact_secrets` does),
// then at most `kQuotedTextBytes` of it, cut at a character boundary and followed by " [cut]"
// when it was longer or `cut` says it was already cut.
std::string quote_peer_text(std::string_view text, const std::vector<std::string>& secrets,
                            bool cut = false);
// The same for a text already redacted, for a caller that reads more of it than is quoted.
std::string quote_redacted_text(std::string redacted, bool cut = false);

// `text` with every characters but the unreserved ones (and '/' when kept)
// percent-encoded, in upper- or lower-case hex digits.
std::string percent_encode(std::string_view text, bool keep_slash = false, bool upper = true);

// `text` with every secret of at least 8 bytes replaced by "[REDACTED]": as it stands,
// percent-encoded (upper- or lower-case digits), and in base64 (standard or URL-safe) at each of
// the three alignments it may have inside a longer encoded text, where that form is at least 8
// characters long (the characters that depend on the bytes around it left out). A shorter
// secret is no secret worth the name, and redacting it would mangle ordinary words.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace kel::http
