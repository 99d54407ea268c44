/*
 * Turns requests and answers of the secret helper into length-prefixed frames and back, and
 * carries out a decoded request on a credential store. The asking side builds a request frame and
 * decodes the answer payload; the serving side decodes the request, runs it and frames the
 * outcome. The decoders take a payload whose frame header has already been removed, and must read
 * the fields in the order in which the encoders append them.
 */
#include "platform/secret_helper_protocol.h"

#include <utility>

namespace kel::platform {

namespace {

using Kind = CredentialError::Kind;

// The first byte of an answer payload: after kAnswered comes one text, after kFailed a kind byte
// and then the description.
constexpr std::uint8_t kAnswered = 0;
constexpr std::uint8_t kFailed = 1;

// Writes the low 32 bits, lowest byte first: 300 (0x12C) becomes 2C 01 00 00.
void put_length(std::string& out, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out.append(text);
}

// `payload` with its length in front.
std::string framed(std::string payload) {
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  put_length(frame, payload.size());
  frame.append(payload);
  return frame;
}

// Reads a payload front to back; a read past its end fails, and so does every read after it.
class PayloadReader {
 public:
  // Holds only a view, so the payload must outlive the reader; the texts it hands out are copies.
  explicit PayloadReader(std::string_view payload) : rest_(payload) {}

  std::optional<std::uint8_t> byte() {
    if (rest_.empty()) return std::nullopt;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  std::optional<std::string> text() {
    if (rest_.size() < kFrameHeaderBytes) return std::nullopt;
    const std::size_t length = frame_length(rest_);
    rest_.remove_prefix(kFrameHeaderBytes);
    // Tested after the length field is dropped, so only the text's own bytes count. Without the
    // test, substr would quietly return a shorter text.
    if (length > rest_.size()) return std::nullopt;
    std::string taken(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return taken;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A range test is enough because the operations are numbered 1 to 3 without gaps; 0 and 4 are
// refused.
bool is_operation(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(HelperOperation::read) &&
         value <= static_cast<std::uint8_t>(HelperOperation::remove);
}

// Takes ambiguous as the highest kind; a kind numbered above it would be refused until this bound
// moves.
bool is_kind(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(Kind::ambiguous);
}

HelperAnswer answered(Result<void, CredentialError> done) {
  if (!done) return Err(done.error());
  return std::string();
}

}  // namespace

std::string request_frame(HelperOperation operation, std::string_view service,
                          std::string_view user, std::string_view value) {
  std::string payload;
  payload.push_back(static_cast<char>(operation));
  put_text(payload, service);
  put_text(payload, user);
  // The third text is written even when it is empty, since read_request expects three. A read of
  // service "kel" and user "a" has a payload of 1 + 7 + 5 + 4 = 17 bytes, in a frame of 21.
  put_text(payload, operation == HelperOperation::write ? value : std::string_view());
  return framed(std::move(payload));
}

std::string answer_frame(const HelperAnswer& answer) {
  std::string payload;
  if (answer) {
    payload.push_back(static_cast<char>(kAnswered));
    put_text(payload, *answer);
  } else {
    payload.push_back(static_cast<char>(kFailed));
    payload.push_back(static_cast<char>(answer.error().kind));
    put_text(payload, answer.error().description);
  }
  return framed(std::move(payload));
}

// Looks at the first four bytes only, so PayloadReader can pass its whole remainder. The cast to
// unsigned char keeps a byte such as 0xFF from being widened as a negative number.
std::size_t frame_length(std::string_view header) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
    length |= std::size_t{static_cast<unsigned char>(header[i])} << (8 * i);
  return length;
}

std::optional<HelperRequest> read_request(std::string_view payload) {
  PayloadReader reader(payload);
  const auto operation = reader.byte();
  if (!operation || !is_operation(*operation)) return std::nullopt;
  auto service = reader.text();
  auto user = reader.text();
  auto value = reader.text();
  if (!service || !user || !value || !reader.at_end()) return std::nullopt;
  return HelperRequest{static_cast<HelperOperation>(*operation), std::move(*service),
                       std::move(*user), std::move(*value)};
}

// An empty optional means the payload is out of form; a credential error the helper reported is a
// well-formed answer and comes back inside the optional.
std::optional<HelperAnswer> read_answer(std::string_view payload) {
  PayloadReader reader(payload);
  const auto outcome = reader.byte();
  // An empty payload leaves outcome without a value, which equals neither marker, so it is refused
  // at the second test.
  if (outcome == kAnswered) {
    auto text = reader.text();
    if (!text || !reader.at_end()) return std::nullopt;
    return HelperAnswer(std::move(*text));
  }
  if (outcome != kFailed) return std::nullopt;
  const auto kind = reader.byte();
  if (!kind || !is_kind(*kind)) return std::nullopt;
  auto description = reader.text();
  if (!description || !reader.at_end()) return std::nullopt;
  return HelperAnswer(Err(CredentialError{static_cast<Kind>(*kind), std::move(*description)}));
}

HelperAnswer serve_request(CredentialStore& store, const HelperRequest& request) {
  auto entry = store.open_entry(request.service, request.user);
  // An entry that cannot be opened becomes the answer itself, and the operation is not tried.
  if (!entry) return Err(std::move(entry).error());
  switch (request.operation) {
    case HelperOperation::read:
      return (*entry)->read_password();
    case HelperOperation::write:
      return answered((*entry)->write_password(request.value));
    case HelperOperation::remove:
      return answered((*entry)->delete_credential());
  }
  return Err(CredentialError{Kind::invalid, "unknown operation"});
}

}  // namespace kel::platform
