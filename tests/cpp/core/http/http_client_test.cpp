// The HTTP client against a loopback server: statuses and headers, refused
// requests, the three limits, streams with back-pressure, abandonment,
// multipart bodies, connection and handle reuse, requests of one task that
// wait at once, and secrets kept out of texts.
#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/async/async.h"
#include "core/trace.h"
#include "loopback_server.h"

namespace kel::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::response;
using testing::ServerConnection;
using testing::ServerRequest;

// Flattens two layers of result. The outer one fails when block_on itself fails; the value inside
// is the request's own Result, which is returned as it is, so a refused or timed-out request still
// reaches the caller as an error.
Result<HttpResponse> send(HttpRequest request) {
  auto r = async::block_on(http_send(std::move(request)));
  if (!r) return Err(r.error());
  return std::move(*r);
}

// Sets the address and leaves all else at its default, the method being GET, as the error texts
// below show. Tests add headers, limits or a body to the returned value.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Waits up to 2 s for the client to close; the handler thread then returns.
void hold_until_peer_closes(ServerConnection& c) {
  // The answer is not needed: the connection is closed in either case, so a client that keeps it
  // open delays the handler for no longer than the wait.
  c.peer_closed_within(2000);
  c.close();
}

TEST(HttpClient, StatusesReasonsAndHeaders) {
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    // The path carries the status to answer with: "/418" without its slash is 418.
    const int status = std::stoi(r.target.substr(1));
    // The same header is sent twice in different letter case, so that the lookup of "X-THING"
    // below has to ignore case and also choose between two values.
    c.send(response(status, "body of " + r.target, "X-Thing: first\r\nx-thing: second\r\n"));
  });
  struct Case {
    int status;
    std::string reason;
  };
  // 599 is a status without a registered reason phrase, which makes reason() fall back to its
  // placeholder.
  const Case cases[] = {{200, "OK"},
                        {404, "Not Found"},
                        {418, "I'm a teapot"},
                        {429, "Too Many Requests"},
                        {599, "<unknown status code>"}};
  for (const auto& c : cases) {
    auto r = send(get(server.url("/" + std::to_string(c.status))));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason(), c.reason);
    EXPECT_EQ(r->body, "body of /" + std::to_string(c.status));
    EXPECT_EQ(r->header("X-THING"), "first") << "first value, any letter case";
    EXPECT_EQ(r->header("missing"), std::nullopt);
  }
}

// Header lines come in the order received, with the blanks around name and value dropped and
// anything after the first colon kept as the value.
TEST(HttpClient, ResponseHeadersAreTakenApartAtTheirFirstColon) {
  // Each line tries one way to split a header: blanks and tabs around the value, no blank at all,
  // no value, a blank before the colon, further colons in the value, and a double blank inside it,
  // which must stay.
  LoopbackServer server([](ServerConnection& c, const ServerRequest&) {
    c.send(response(200, "",
                    "X-Pad: \t padded value \t\r\n"
                    "X-Tight:tight\r\n"
                    "X-Empty:\r\n"
                    "X-Blank-Name \t: after a blank\r\n"
                    "X-Colons: a:b: c\r\n"
                    "X-Inner:  two  words\r\n"));
  });
  auto r = send(get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  // Comparing the whole list checks order and count as well as the texts. Content-Length comes
  // first because the server's response helper puts it ahead of the extra lines.
  const std::vector<HttpHeader> expected = {
      {"Content-Length", "0"},   {"X-Pad", "padded value"},         {"X-Tight", "tight"},
      {"X-Empty", ""},           {"X-Blank-Name", "after a blank"}, {"X-Colons", "a:b: c"},
      {"X-Inner", "two  words"},
  };
  EXPECT_EQ(r->headers, expected);
}

TEST(HttpClient, HeadersGoOutInOrderWithoutUserAgent) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(200, "")); });
  auto request = get(server.url("/order"));
  // The names are not in alphabetical order, so a client that sorted its headers would fail the
  // position checks below. The last value is empty, to show that such a header is still sent
  // rather than dropped.
  request.headers = {{"X-Zulu", "1"}, {"X-Alpha", "2"}, {"X-Mike", ""}};
  ASSERT_TRUE(send(request).ok());
  const std::string head = server.requests().at(0).head;
  const auto zulu = head.find("X-Zulu: 1\r\n");
  const auto alpha = head.find("X-Alpha: 2\r\n");
  const auto mike = head.find("X-Mike:");
  ASSERT_NE(zulu, std::string::npos) << head;
  EXPECT_LT(zulu, alpha);
  EXPECT_LT(alpha, mike);
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
}

TEST(HttpClient, RefusedRequestsNameTheHeaderNeverTheValue) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(200, "")); });
  const std::string url = server.url("/");
  struct Case {
    std::string url;
    HttpHeader header;
    std::string error;
  };
  // The value with a NUL is built with its length, 6 + 1 + 4 = 11, since a string made from the
  // bare literal would stop after "secret" and be a valid value. The last two cases have a good
  // header and are refused for their scheme instead.
  const Case cases[] = {
      {url, {"X-Key", "secret\r\nInjected: 1"}, "invalid value for header X-Key: CR, LF or NUL"},
      {url, {"X-Key", "secret\nmore"}, "invalid value for header X-Key: CR, LF or NUL"},
      {url,
       {"X-Key", std::string("secret\0more", 11)},
       "invalid value for header X-Key: CR, LF or NUL"},
      {url, {"Bad Name", "v"}, "invalid header name"},
      {url, {"", "v"}, "invalid header name"},
      {"ftp://127.0.0.1/file", {"X-Ok", "v"}, "only http and https URLs are supported"},
      {"file:///etc/passwd", {"X-Ok", "v"}, "only http and https URLs are supported"},
  };
  for (const auto& c : cases) {
    auto request = get(c.url);
    request.headers = {c.header};
    auto r = send(request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GET " + c.url + ": " + c.error);
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
  // The bad headers were aimed at a server that does answer, so a count of zero shows that the
  // refusal comes before any connection is made.
  EXPECT_EQ(server.connections(), 0) << "nothing was sent";
}

TEST(HttpClient, ConnectIdleAndTotalLimits) {
  // Accepts but never answers: a TLS handshake there never completes.
  LoopbackServer silent(
      [](ServerConnection& c, const ServerRequest&) { hold_until_peer_closes(c); });
  // Headers and half a body, then silence.
  LoopbackServer stalling([](ServerConnection& c, const ServerRequest&) {
    // The head promises 10 bytes and 5 follow, so the client has to go on waiting for the other
    // half.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.");
    hold_until_peer_closes(c);
  });
  // A byte every 20 ms, 40 bytes in all.
  LoopbackServer trickling([](ServerConnection& c, const ServerRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
    // Sending ends early when the client has gone, because send then returns false. Left alone,
    // the body takes about 40 x 20 ms = 800 ms.
    for (int i = 0; i < 40 && c.send("x"); ++i) std::this_thread::sleep_for(20ms);
    c.close();
  });
  struct Case {
    std::string url;
    HttpLimits limits;
    std::string reason;
  };
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // The limits are listed as connect, idle, total, and each case is arranged so that one of them
  // ends it. In the trickling case the gaps of about 20 ms stay far below the idle limit of 500
  // ms, so the total of 200 ms is what runs out.
  const Case cases[] = {
      {tls_url, {150ms, std::nullopt, std::nullopt}, "connection timed out"},
      {stalling.url(), {std::nullopt, 150ms, std::nullopt}, "timed out waiting for data"},
      {trickling.url(), {std::nullopt, 500ms, 200ms}, "request timed out"},
  };
  for (const auto& c : cases) {
    auto request = get(c.url);
    request.limits = c.limits;
    auto r = send(request);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), "GET " + c.url + ": " + c.reason);
  }
  // The same slow body passes once there is no total limit. It lasts longer than the idle limit of
  // 500 ms, so this also shows that the idle time starts again whenever data arrives.
  auto patient = get(trickling.url());
  patient.limits = {1s, 500ms, std::nullopt};
  auto r = send(patient);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, std::string(40, 'x'));
}

TEST(HttpClient, StreamIsHeldToTheIdleLimitNotTheTotal) {
  // The body lasts twice the total limit. The head still has the whole total limit to
  // arrive, so a busy machine's scheduling delays do not fail the stream before it opens.
  static constexpr auto kTotal = 300ms;
  LoopbackServer server([](ServerConnection& c, const ServerRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
    // 20 bytes at 30 ms each make 600 ms against a total limit of 300 ms. The gaps are well within
    // the idle limit of 1 s. kTotal is static, which lets this lambda use it without a capture.
    for (int i = 0; i < 20 && c.send("y"); ++i) std::this_thread::sleep_for(kTotal / 10);
    c.close();
  });
  const auto began = std::chrono::steady_clock::now();
  // The coroutine reaches server through the closure's captures, not through copies of its own, so
  // the closure must live until the task is done. Keeping it in a named variable past block_on
  // ensures that.
  auto body = [&]() -> async::Task<Result<std::string>> {
    auto request = get(server.url("/stream"));
    request.limits = {1s, 1s, kTotal};
    auto stream = co_await http_open_stream(std::move(request));
    if (!stream) co_return Err(stream.error());
    EXPECT_EQ(stream->status(), 200);
    std::string all;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return Err(chunk.error());
      // An empty optional is the normal end of the body, whereas a failed result is a broken
      // transfer. The two must be told apart before the chunk is read.
      if (!*chunk) co_return all;
      all += **chunk;
    }
  };
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->error() : r.error());
  EXPECT_EQ(**r, std::string(20, 'y'));
  // Without this check the test would also pass if the body had come within the total limit, which
  // would prove nothing about streams.
  EXPECT_GT(std::chrono::steady_clock::now() - began, kTotal);
}

// A stream's chunks read to its end: the whole body, or the error the transfer ended with.
async::Task<Result<std::string>> read_to_end(HttpStream& stream) {
  std::string all;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    // What was read so far is dropped and the error alone is returned, which is the form the
    // comparison with rest_if_ended needs.
    if (!chunk) co_return Err(chunk.error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

TEST(HttpClient, AnEndedStreamGivesItsRestAsItsChunksWould) {
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    if (r.target == "/whole") {
      c.send(response(200, "the whole body"));
      return;
    }
    // Both remaining paths send 5 of 100 promised bytes. "/cut" then closes, which ends the
    // transfer with an error; "/held" stays open, so its transfer does not end while the test
    // looks.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");
    if (r.target == "/cut") return c.close();
    hold_until_peer_closes(c);
  });
  // The rest taken once the transfer has ended (none before), then the same request read
  // chunk by chunk; "none" when it has not ended within the wait.
  using Outcome = std::pair<std::optional<Result<std::string>>, Result<std::string>>;
  // The path is taken by value because the coroutine uses it again after it has been suspended,
  // when a caller's temporary could be gone.
  auto both = [&](std::string path, std::chrono::milliseconds wait) -> async::Task<Outcome> {
    auto stream = co_await http_open_stream(get(server.url(path)));
    if (!stream) co_return Outcome(std::nullopt, Err(stream.error()));
    std::optional<Result<std::string>> rest = stream->rest_if_ended();
    // Polls in steps of 10 ms and stops at the first answer. No chunk is read from this stream
    // before, so the rest is the entire body, or the error in its place.
    for (auto waited = 0ms; !rest && waited < wait; waited += 10ms) {
      co_await async::sleep(10ms);
      rest = stream->rest_if_ended();
    }
    if (!rest) co_return Outcome(std::nullopt, Err(std::string("still running")));
    // A second request is needed because the first stream's content has already been taken. The
    // server answers by path alone, so both transfers end the same way.
    auto again = co_await http_open_stream(get(server.url(path)));
    if (!again) co_return Outcome(std::move(rest), Err(again.error()));
    Result<std::string> chunks = co_await read_to_end(*again);
    co_return Outcome(std::move(rest), std::move(chunks));
  };
  struct Case {
    std::string path;
    bool ends;
  };
  for (const Case& c : {Case{"/whole", true}, Case{"/cut", true}, Case{"/held", false}}) {
    // The 2 s are an upper bound, left as soon as the transfer ends. The held path always uses up
    // its wait, so that one is kept short.
    auto r = async::block_on(both(c.path, c.ends ? 2000ms : 100ms));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& [rest, chunks] = *r;
    ASSERT_EQ(rest.has_value(), c.ends) << c.path;
    if (!rest) continue;
    ASSERT_EQ(rest->ok(), chunks.ok()) << c.path;
    // Both sides are reduced to a text in the same way, the body on success and the message on
    // failure, so one comparison covers "/whole" and "/cut".
    EXPECT_EQ(rest->ok() ? **rest : rest->error(), chunks.ok() ? *chunks : chunks.error())
        << c.path;
  }
}

TEST(HttpClient, SlowlyReadStreamKeepsMemoryBounded) {
  constexpr std::size_t kTotal = 64u << 20;
  // Declared before the server, and so destroyed after it, since the handler goes on using it by
  // reference. It is atomic because the handler and the test's coroutine run on different threads.
  std::atomic<std::size_t> sent{0};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    // 64 KiB a block, so the 64 MiB body takes 1024 of them. A block is counted once send has
    // accepted it, which includes bytes still waiting in socket buffers.
    const std::string block(64 << 10, 'z');
    while (sent < kTotal && c.send(block)) sent += block.size();
    c.close();
  });
  auto body = [&]() -> async::Task<Result<std::size_t>> {
    auto stream = co_await http_open_stream(get(server.url("/big")));
    if (!stream) co_return Err(stream.error());
    std::size_t received = 0;
    std::size_t largest = 0;
    for (int reads = 0;; ++reads) {
      // Pauses once, after the first chunk. In these 300 ms an unthrottled sender could get far
      // ahead; with back-pressure the count has to stay below 24 MiB of the 64.
      if (reads == 1) {
        co_await async::sleep(300ms);
        // The client holds at most its buffer; the rest waits in socket buffers.
        EXPECT_LT(sent.load(), 24u << 20);
      }
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return Err(chunk.error());
      if (!*chunk) break;
      received += (*chunk)->size();
      largest = std::max(largest, (*chunk)->size());
    }
    // A single chunk may hold the full stream buffer and at most another 64 KiB on top.
    EXPECT_LE(largest, kStreamBufferBytes + (64u << 10));
    co_return received;
  };
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->error() : r.error());
  // Every byte must still arrive, so a transfer that was held back has to resume once reading goes
  // on.
  EXPECT_EQ(**r, kTotal);
}

TEST(HttpClient, AbandonedRequestClosesItsConnection) {
  std::atomic<bool> saw_close{false};
  LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");
    // Records whether the client's close was seen within 3 s. The flag is set on the server's
    // side, which is why the test polls for it below instead of reading it once.
    saw_close = c.peer_closed_within(3000);
    c.close();
  });
  auto abandoned = async::block_on(async::timeout(100ms, http_send(get(server.url("/slow")))));
  // The outer result says that block_on ran the task; the inner one is the timeout's and must be a
  // failure, since the body stops after 5 of 100 bytes.
  ASSERT_TRUE(abandoned.ok());
  EXPECT_FALSE(abandoned->ok());
  // 300 rounds of 10 ms match the 3 s for which the handler watches the connection.
  for (int i = 0; i < 300 && !saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_close);

  // A stream dropped before its end does the same.
  saw_close = false;
  // The stream is a local of the coroutine and is destroyed when it returns, which is the drop
  // under test. The closure here is a temporary, but it lives to the end of the full expression
  // and so outlasts block_on.
  auto dropped = async::block_on([&]() -> async::Task<bool> {
    auto stream = co_await http_open_stream(get(server.url("/slow")));
    co_return stream.ok();
  }());
  ASSERT_TRUE(dropped.ok() && *dropped);
  for (int i = 0; i < 300 && !saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_close);
}

TEST(HttpClient, MultipartBodyArrivesIntact) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(200, "")); });
  // The characters written out number 5 + 16 + 2 = 23; a length of 24 takes in the literal's
  // closing NUL too. The data thus has a NUL at both ends, and a line inside it that looks like a
  // delimiter.
  const std::string binary("\0\x01\xff\r\n--not-a-boundary\r\n", 24);
  auto request = get(server.url("/upload"));
  request.method = "POST";
  request.body = std::vector<MultipartPart>{
      {"model", "whisper-1", std::nullopt, std::nullopt},
      {"file", binary, "audio.wav", "audio/wav"},
  };
  ASSERT_TRUE(send(request).ok());
  const auto received = server.requests().at(0);
  EXPECT_TRUE(received.head.starts_with("POST /upload HTTP/1.1\r\n"));
  const auto type_at = received.head.find("boundary=");
  ASSERT_NE(type_at, std::string::npos) << received.head;
  // The client picks the boundary, so it is read from the request's own header: 9 is the length of
  // "boundary=", and the value runs to the end of that line. In the body each delimiter is the
  // boundary with "--" before it, so "boundary=abc" gives "--abc".
  const std::string boundary =
      "--" + received.head.substr(type_at + 9, received.head.find("\r\n", type_at) - type_at - 9);
  // Spelled out in full, so the blank lines, the order of the parts and the final "--" are all
  // checked. The first part has neither file name nor type and must not show empty ones.
  const std::string expected =
      boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      binary + "\r\n" + boundary + "--\r\n";
  EXPECT_EQ(received.body, expected);
}

// No body, small or large, waits for a 100-continue answer: none goes out with an Expect line.
TEST(HttpClient, BodiesOfAnySizeGoOutWithoutAnExpectation) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(200, "")); });
  const std::size_t sizes[] = {0, 10, 1024, 1025, 64 * 1024, (2 << 20) + 1};
  // Counts on through both passes, because the server's list of requests does: texts are entries 0
  // to 5 and multipart bodies 6 to 11.
  std::size_t sent = 0;
  for (const bool multipart : {false, true}) {
    for (const std::size_t size : sizes) {
      auto request = get(server.url("/upload"));
      request.method = "POST";
      const std::string data(size, 'x');
      if (multipart) {
        request.body = std::vector<MultipartPart>{{"file", data, "f.bin", std::nullopt}};
      } else {
        request.body = data;
      }
      ASSERT_TRUE(send(request).ok());
      const auto received = server.requests().at(sent++);
      // Header names ignore case, so the head is lowered before the search. The leading newline in
      // the pattern ties it to the start of a line, so the word inside a value does not match.
      const std::string head = core::ascii_lowered(received.head);
      EXPECT_EQ(head.find("\nexpect:"), std::string::npos)
          << (multipart ? "multipart " : "text ") << size << "\n"
          << received.head;
      if (multipart) {
        // A multipart body wraps the data in delimiters and part headers, so it is searched for
        // the data, while a text body must equal it.
        EXPECT_NE(received.body.find(data), std::string::npos) << "multipart " << size;
      } else {
        EXPECT_EQ(received.body, data) << "text " << size;
      }
    }
  }
}

TEST(HttpClient, TenRequestsShareOneConnection) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest& r) { c.send(response(200, r.target)); });
  for (int i = 0; i < 10; ++i) {
    auto request = get(server.url("/" + std::to_string(i)));
    // Odd rounds are POSTs with a body and even ones are GETs, so the connection has to survive a
    // change of method in both directions.
    request.method = i % 2 ? "POST" : "GET";
    if (i % 2) request.body = std::string("payload");
    auto r = send(request);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "/" + std::to_string(i));
  }
  // One connection for ten requests shows that each was left open and taken up again by the next.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().at(1).body, "payload");
}

// The "X-" header lines of a request head, one a line.
std::string x_header_lines(const std::string& head) {
  std::string lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    // A last line without CRLF runs to the end of the head; the step past it then puts the
    // position beyond the size and ends the loop.
    if (end == std::string::npos) end = head.size();
    if (head.compare(at, 2, "X-") == 0) lines += head.substr(at, end - at) + "\n";
    at = end + 2;
  }
  return lines;
}

// Text POSTs made in turn reuse one handle and the header list it kept; each still sends its own
// headers and no other.
TEST(HttpClient, TextPostsInTurnEachSendTheirOwnHeaders) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest&) { c.send(response(200, "")); });
  // Neighbouring turns differ in one way at a time: nothing, a value of equal length, a header
  // added, headers removed, a value emptied. The name and value of {"X-Ke", "y: t"} run together
  // spell "X-Key: t", the line sent the turn before, so a comparison that lost track of where the
  // name ends would keep the wrong header.
  const std::vector<HttpHeader> turns[] = {
      {{"X-Key", "one"}, {"X-Kind", "a"}},
      {{"X-Key", "one"}, {"X-Kind", "a"}},
      {{"X-Key", "two"}, {"X-Kind", "a"}},
      {{"X-Key", "two"}, {"X-Kind", "a"}, {"X-More", "m"}},
      {{"X-Key", "two"}},
      {{"X-Key", ""}},
      {{"X-Key", "t"}},
      {{"X-Ke", "y: t"}},
      {},
      {{"X-Key", "one"}, {"X-Kind", "a"}},
  };
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    auto request = get(server.url("/" + std::to_string(i)));
    request.method = "POST";
    request.body = std::string("payload");
    request.headers = turns[i];
    ASSERT_TRUE(send(request).ok());
    std::string expected;
    for (const auto& h : turns[i])
      expected += h.name + ":" + (h.value.empty() ? "" : " ") + h.value + "\n";
    EXPECT_EQ(x_header_lines(server.requests().at(i).head), expected) << "turn " << i;
  }
}

// Text POSTs made in turn on one kept handle each go to their own address with their own body,
// whether it has the length of the one before or not.
TEST(HttpClient, TextPostsInTurnEachSendTheirOwnTargetAndBody) {
  LoopbackServer server(
      [](ServerConnection& c, const ServerRequest& r) { c.send(response(200, r.target)); });
  struct Turn {
    const char* target;
    const char* body;
  };
  // "first" and "again" have the same length, so a kept length alone cannot tell them apart. Later
  // turns keep the body and change the target, empty the body, and add and drop a query.
  const Turn turns[] = {
      {"/a", "first"}, {"/a", "again"}, {"/a", "a longer body"}, {"/b", "a longer body"},
      {"/b", ""},      {"/a", "x"},     {"/a?q=1", "y"},         {"/a", "y"},
  };
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    auto request = get(server.url(turns[i].target));
    request.method = "POST";
    request.body = std::string(turns[i].body);
    auto r = send(request);
    ASSERT_TRUE(r.ok()) << "turn " << i << ": " << r.error();
    EXPECT_EQ(r->body, turns[i].target) << "turn " << i;
    EXPECT_EQ(server.requests().at(i).body, turns[i].body) << "turn " << i;
  }
}

// A handle kept from an earlier request carries none of its choices over: whether redirects are
// followed is each request's own, whatever ran on the handle before it.
TEST(HttpClient, RequestsInTurnEachFollowRedirectsOrNotAsTheyAsk) {
  // The redirect and its target come from one server, so the status alone tells whether the client
  // went on: 302 with an empty body, or 200 with "landed".
  LoopbackServer server([](ServerConnection& c, const ServerRequest& r) {
    if (r.target == "/moved") {
      c.send(response(302, "", "Location: /landed\r\n"));
    } else {
      c.send(response(200, "landed"));
    }
  });
  struct Turn {
    const char* method;
    bool follow;
  };
  // The order matters more than the single cases: it steps from not following to following, stays
  // there, steps back, and puts GETs between the POSTs, so a choice left over from the turn before
  // would show.
  const Turn turns[] = {
      {"POST", false}, {"POST", true}, {"POST", true}, {"POST", false}, {"GET", true},
      {"POST", false}, {"GET", false}, {"POST", true}, {"POST", false},
  };
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    auto request = get(server.url("/moved"));
    request.method = turns[i].method;
    // A GET is sent without a body, so the handle also has to drop the payload of the POST before
    // it.
    if (request.method == "POST") request.body = std::string("payload");
    request.follow_redirects = turns[i].follow;
    auto r = send(request);
    ASSERT_TRUE(r.ok()) << "turn " << i << ": " << r.error();
    EXPECT_EQ(r->status, turns[i].follow ? 200 : 302) << "turn " << i;
    EXPECT_EQ(r->body, turns[i].follow ? "landed" : "") << "turn " << i;
  }
}

TEST(HttpClient, ARequestAwaitingItsAnswerHoldsBackNoOtherOfTheSameTask) {
  // The server answers "/first" only once "/second" has arrived: a first request whose wait
  // kept its task's thread would keep the second from being sent at all.
  std::mutex mutex;
  // Like the mutex and the flag, this is declared before the server so that it outlives the server
  // object whose handlers wait on it.
  std::condition_variable arrived;
  bool second_arrived = false;
  LoopbackServer server([&](ServerConnection& c, const ServerRequest& r) {
    std::unique_lock lock(mutex);
    if (r.target == "/second") {
      second_arrived = true;
      arrived.notify_all();
      // Released before the answer is written, so that the handler woken for "/first" can take the
      // mutex without waiting for this send.
      lock.unlock();
      c.send(response(200, "second"));
      return;
    }
    // The wait is bounded so that a client that sends its requests one after the other fails with
    // "alone" instead of hanging. The condition is checked first, so it does not matter if
    // "/second" came before this handler got here.
    const bool met = arrived.wait_for(lock, 5s, [&] { return second_arrived; });
    lock.unlock();
    c.send(response(200, met ? "after the second" : "alone"));
  });
  auto both = async::block_on([&]() -> async::Task<std::vector<std::string>> {
    // The request is taken by value and moves into the coroutine's own frame, so the task does not
    // depend on the caller's temporary.
    auto body = [](HttpRequest request) -> async::Task<std::string> {
      auto r = co_await http_send(std::move(request));
      co_return r ? r->body : r.error();
    };
    std::vector<async::Task<std::string>> requests;
    requests.push_back(body(get(server.url("/first"))));
    requests.push_back(body(get(server.url("/second"))));
    co_return co_await async::join_all(std::move(requests));
  }());
  ASSERT_TRUE(both.ok()) << both.error();
  // The results are in the order in which the tasks were given, not the order in which the answers
  // came.
  EXPECT_EQ(*both, (std::vector<std::string>{"after the second", "second"}));
}

TEST(HttpClient, SecretsStayOutOfErrorsAndEvents) {
  const std::string secret = "sk-live/Secret+Key=42";
  int closed_port;
  {
    // Started just to obtain a port number. Once the block ends the server is gone, so connecting
    // to that port is refused.
    LoopbackServer gone([](ServerConnection&, const ServerRequest&) {});
    closed_port = gone.port();
  }
  core::ScopedTraceCapture capture;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
  };
  // The secret appears as it is, percent-encoded with uppercase and with lowercase hex digits, and
  // in a header. The last case combines it with a header value that is refused before any
  // connection, so that error path is covered as well.
  const Case cases[] = {
      {base + "/v1?key=" + secret, {}},
      {base + "/v1?key=sk-live%2FSecret%2BKey%3D42", {}},
      {base + "/v1?key=sk-live%2fSecret%2bKey%3d42", {}},
      {base + "/v1", {{"Authorization", "Bearer " + secret}}},
      {base + "/v1?key=" + secret, {{"X-Bad", secret + "\r\n"}}},
  };
  for (const auto& c : cases) {
    auto request = get(c.url);
    request.headers = c.headers;
    request.secrets = {secret};
    auto r = send(request);
    ASSERT_FALSE(r.ok());
    // Searches for pieces of the secret made of letters alone. Percent-encoding leaves letters
    // unchanged, so these pieces would show up in whichever form the secret leaked.
    EXPECT_EQ(r.error().find("Secret"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("Key"), std::string::npos) << r.error();
    // Redaction must leave the rest of the address readable, or the error would no longer say
    // which request failed.
    EXPECT_NE(r.error().find(base + "/v1"), std::string::npos) << r.error();
  }
  auto refused = get(base + "/v1?key=" + secret);
  refused.secrets = {secret};
  EXPECT_EQ(send(refused).error(),
            "GET " + base + "/v1?key=[REDACTED]: could not connect to server");
  // With no events captured the loop below would check nothing and still pass.
  ASSERT_FALSE(capture.events().empty());
  for (const auto& event : capture.events())
    for (const auto& field : event.fields)
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        // Just the fields that hold a string are searched; get_if gives null for the other kinds
        // of value.
        EXPECT_EQ(text->find("Secret"), std::string::npos) << *text;
      }
}

}  // namespace
}  // namespace kel::http
