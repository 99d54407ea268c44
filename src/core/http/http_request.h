// What a request of the HTTP client is made of, and the caps on what a reply may bring: the part
// of the client that its transfer driver (transfer_driver.h) shares with it, so that the driver
// stands below the client (http_client.h) that uses it. The guarantees are the client's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kel::http {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// Unset limits do not apply.
struct HttpLimits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::chrono::milliseconds> total;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  // No body, a text body, or multipart/form-data parts.
  std::variant<std::monostate, std::string, std::vector<MultipartPart>> body;
  // Values that must never appear in an error text or an event (API keys,
  // tokens), wherever they stand in the request.
  std::vector<std::string> secrets;
  HttpLimits limits;
  bool follow_redirects = false;
};

// The first value of the header `name` (compared ignoring ASCII case).
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name);

// The most a stream buffers ahead of its reader.
inline constexpr std::size_t kStreamBufferBytes = 1 << 20;
// The longest body a whole reply may have.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{32} << 20;

// "the reply body exceeds 32 MiB", the reason a body over `max_bytes` is refused.
std::string too_long_reason(std::size_t max_bytes);

}  // namespace kel::http
