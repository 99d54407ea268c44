// The messages between the secret-helper store and the secret helper
// (secret_helper_store.h), and how the helper serves one.
//
// Each message is a frame: the payload's length in 4 bytes, little-endian,
// then the payload. A request names one operation on one entry: read, write
// or delete, with the service, the user (the secret's key) and, for a write,
// the value. An answer is what the operation gave: the text read (empty
// after a write or a delete), or a credential error, its kind and its
// description. Texts travel as bytes, NUL included. Reading a payload checks
// every length against the bytes that remain and refuses anything out of
// form (a short or overlong payload, an unknown operation or kind); it never
// reads past the payload.
// Thread safety: pure functions; `serve_request` is as safe as its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/libsecret_store.h"

namespace kel::platform {

enum class HelperOperation : std::uint8_t { read = 1, write = 2, remove = 3 };

struct HelperRequest {
  HelperOperation operation = HelperOperation::read;
  std::string service;
  std::string user;
  std::string value;  // write only
};

using HelperAnswer = Result<std::string, CredentialError>;

inline constexpr std::size_t kFrameHeaderBytes = 4;
// The largest request payload: three texts the store can carry, and their lengths.
inline constexpr std::size_t kMaxRequestBytes = 3 * kMaxSecretTextBytes + 16;
// The largest answer payload. A value that another program stored may be longer than what this
// runtime stores; the bus itself carries messages of up to 128 MiB.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{128} << 20;

// The frame of a request; `value` counts for a write only.
std::string request_frame(HelperOperation operation, std::string_view service,
                          std::string_view user, std::string_view value);
std::string answer_frame(const HelperAnswer& answer);

// The payload length a frame header announces (`header` holds kFrameHeaderBytes bytes).
std::size_t frame_length(std::string_view header);

std::optional<HelperRequest> read_request(std::string_view payload);
std::optional<HelperAnswer> read_answer(std::string_view payload);

// What `store` answers to `request`: the entry is opened, then read, written or deleted.
HelperAnswer serve_request(CredentialStore& store, const HelperRequest& request);

}  // namespace kel::platform
