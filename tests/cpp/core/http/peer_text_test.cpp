// What a hostile or broken peer can put in front of the client: its texts in every form a
// secret may take, bodies past the caps, replies that are not HTTP and header lines past
// curl's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/http/http_client.h"
#include "loopback_server.h"
#include "secret_forms.h"

namespace kel::http {
namespace {

using testing::LoopbackServer;
using testing::response;
using testing::ServerConnection;
using testing::ServerRequest;

using testing::base64;
using testing::leaked_form;

TEST(PeerText, EveryFormOfASecretIsRedacted) {
  const std::string secret = "sk-live/Secret+Key=42";
  // A peer echoing the request: the secret as sent, percent-encoded, and inside base64 texts at
  // each alignment (an echoed "Authorization: Bearer ..." header, encoded whole).
  const std::vector<std::string> echoes = {
      "Bearer " + secret,
      "key=" + percent_encode(secret, false, true),
      "key=" + percent_encode(secret, false, false),
      base64("Bearer " + secret),
      base64("xBearer " + secret + "!"),
      base64("xyBearer " + secret + "!?"),
      base64("Authorization: Bearer " + secret, true),
  };
  for (const auto& echo : echoes) {
    const std::string text = redact_secrets("{\"echo\":\"" + echo + "\"}", {secret});
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << echo;
    EXPECT_EQ(leaked_form(text, secret), "") << text;
  }
}

TEST(PeerText, SecretsShorterThanEightBytesAreLeftAlone) {
  // A short key (a test's "x") would take ordinary words with it, and so would short base64 forms.
  const struct {
    std::string secret, text, redacted;
  } cases[] = {
      {"x", "resource_exhausted", "resource_exhausted"},
      {"1234567", "key=1234567", "key=1234567"},
      {"12345678", "key=12345678", "key=[REDACTED]"},
      {"abc", "abc YWJj", "abc YWJj"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, {c.secret}), c.redacted) << c.secret;
}

TEST(PeerText, QuotedTextsAreRedactedThenCutOnACharacterBoundary) {
  const std::string secret = "tok-secret-123";
  struct Case {
    std::string text;
    bool cut_before;
    std::string expected_end;
    std::size_t expected_size;
  };
  const std::string long_text = std::string(kQuotedTextBytes - 1, 'a') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"short " + secret, false, "short [REDACTED]", 16},
      {"short", true, "short [cut]", 11},
      // The cut falls inside the two-byte character: it goes whole.
      {long_text, false, "a [cut]", kQuotedTextBytes - 1 + 6},
      // A secret across the quote's end is redacted before the cut.
      {std::string(kQuotedTextBytes - 4, 'b') + secret, false, "b[RED [cut]", kQuotedTextBytes + 6},
  };
  for (const Case& c : cases) {
    const std::string quoted = quote_peer_text(c.text, {secret}, c.cut_before);
    EXPECT_TRUE(quoted.ends_with(c.expected_end)) << quoted.substr(quoted.size() - 20);
    EXPECT_EQ(quoted.size(), c.expected_size);
    EXPECT_EQ(quoted.find("tok-"), std::string::npos);
  }
}

// A server that answers with a head and then as many bytes as it is let to send, counting them.
struct HugeReply {
  std::atomic<std::size_t> sent{0};
  LoopbackServer server;

  explicit HugeReply(int status)
      : server([this, status](ServerConnection& c, const ServerRequest&) {
          constexpr std::size_t kBody = std::size_t{256} << 20;
          if (!c.send("HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"))
            return c.close();
          const std::string piece(1 << 16, 'z');
          while (sent < kBody && c.send(piece)) sent += piece.size();
          c.close();
        }) {}
};

TEST(PeerText, AWholeReplyStopsAtItsCap) {
  HugeReply huge(200);
  HttpRequest request;
  request.url = huge.server.url("/big");
  auto reply = async::block_on(http_send(std::move(request))).value();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "GET " + huge.server.url("/big") + ": the reply body exceeds 32 MiB");
  // The client stopped reading at the cap: the server got rid of little more than the cap and
  // what the socket buffers hold.
  EXPECT_LT(huge.sent.load(), kMaxReplyBodyBytes + (std::size_t{16} << 20));
}

TEST(PeerText, AStreamsBodyIsReadUpToWhatIsKept) {
  HugeReply huge(500);
  HttpRequest request;
  request.url = huge.server.url("/err");
  auto read = async::block_on([](HttpRequest r) -> async::Task<Result<BodyText>> {
                auto stream = co_await http_open_stream(std::move(r));
                if (!stream) co_return Err(stream.error());
                co_return co_await read_body_up_to(*stream, kQuoteReadBytes);
              }(std::move(request)))
                  .value();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->cut);
  EXPECT_EQ(read->text.size(), kQuoteReadBytes);
  EXPECT_LT(huge.sent.load(), std::size_t{32} << 20);
}

TEST(PeerText, TransportFailuresSayWhatThePeerDid) {
  const std::string long_line = "X-Long: " + std::string(200 << 10, 'h') + "\r\n";
  LoopbackServer server([&](ServerConnection& c, const ServerRequest& r) {
    if (r.target == "/not-http") {
      c.send("SSH-2.0-OpenSSH_9.2\r\nthis is no HTTP reply\r\n");
    } else {
      c.send("HTTP/1.1 200 OK\r\n" + long_line + "Content-Length: 2\r\n\r\nok");
    }
    c.close();
  });
  const std::pair<std::string, std::string> cases[] = {
      {"/not-http", "the peer's reply is not HTTP"},
      {"/long-header", "a response header line exceeds 102400 bytes"},
  };
  for (const auto& [path, reason] : cases) {
    HttpRequest request;
    request.url = server.url(path);
    auto reply = async::block_on(http_send(std::move(request))).value();
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error(), "GET " + server.url(path) + ": " + reason);
  }
}

}  // namespace
}  // namespace kel::http
