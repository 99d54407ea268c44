/*
 * Checks secret access through a separate helper process, from the bytes exchanged up to the life
 * of the process. The protocol tests turn requests and answers into frames and back, damage the
 * payloads to see them refused, and serve requests from a fake store. The store tests write shell
 * scripts into a folder of their own, give one to a SecretHelperStore as its program and compare
 * the outcome of each call as text. The files starts and pid, left there by a script, tell how
 * often the real helper was started and which process to kill.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_credential_store.h"
#include "platform/secret_helper_protocol.h"
#include "platform/secret_helper_store.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;
using K = CredentialError::Kind;
using Op = HelperOperation;

// The length in the header counts the payload alone, without the header's own bytes.
std::string payload_of(const std::string& frame) {
  EXPECT_GE(frame.size(), kFrameHeaderBytes);
  EXPECT_EQ(frame_length(frame), frame.size() - kFrameHeaderBytes);
  return frame.substr(kFrameHeaderBytes);
}

// Flattens an answer so that values and errors compare as one string. The kind shows as its
// number, which ties the expected texts to the numbering of the enum: K::invalid prints as 5.
std::string text_of(const HelperAnswer& answer) {
  if (answer) return "value " + *answer;
  return "error " + std::to_string(static_cast<int>(answer.error().kind)) + " " +
         answer.error().description;
}

TEST(SecretHelperProtocol, RequestsAndAnswersArriveAsSentAndAnythingOutOfFormIsRefused) {
  // The length is given because a plain C string would end at the NUL: 3 letters, the 2 bytes
  // \xC3\xA9, the NUL, \xFF and 5 more make 12.
  const std::string with_nul("caf\xC3\xA9\0\xFF tail", 12);
  const std::string large(std::size_t{1} << 20, 'v');
  struct Request {
    Op operation;
    std::string service, user, value;
  };
  const Request requests[] = {
      {Op::read, "kel-runtime", "key", ""},
      {Op::write, "", with_nul, large},
      {Op::write, "svc", "k", ""},
      {Op::remove, "svc", "k", ""},
  };
  std::vector<std::string> payloads;
  for (const auto& sent : requests) {
    payloads.push_back(
        payload_of(request_frame(sent.operation, sent.service, sent.user, sent.value)));
    const auto got = read_request(payloads.back());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->operation, sent.operation);
    EXPECT_EQ(got->service, sent.service);
    EXPECT_EQ(got->user, sent.user);
    EXPECT_EQ(got->value, sent.value);
  }
  // Only a write carries its value.
  EXPECT_EQ(read_request(payload_of(request_frame(Op::read, "s", "k", "dropped")))->value, "");

  const HelperAnswer answers[] = {
      HelperAnswer(with_nul),
      HelperAnswer(std::string()),
      HelperAnswer(Err(CredentialError{K::platform_failure, "Cannot autolaunch D-Bus"})),
      HelperAnswer(Err(CredentialError{K::no_entry, ""})),
      HelperAnswer(Err(CredentialError{K::ambiguous, "2 stored items match the address"})),
  };
  for (const auto& sent : answers) {
    payloads.push_back(payload_of(answer_frame(sent)));
    const auto got = read_answer(payloads.back());
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), text_of(sent));
  }

  // Every payload cut short, or with a byte too many, is refused; so are unknown operations,
  // outcomes and kinds.
  const std::size_t request_count = std::size(requests);
  // Payloads were added in order, 4 requests and then 5 answers, so index 0 to 3 goes to
  // read_request and 4 to 8 to read_answer.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string& payload = payloads[i];
    auto read = [&](std::string_view bytes) {
      return i < request_count ? read_request(bytes).has_value() : read_answer(bytes).has_value();
    };
    // Lengths 0 to 63 are enough here: trying every length of the 1 MiB write would take a million
    // reads. The loss of just the last byte is checked below.
    for (std::size_t cut = 0; cut < std::min<std::size_t>(payload.size(), 64); ++cut)
      EXPECT_FALSE(read(std::string_view(payload).substr(0, cut))) << i << " cut at " << cut;
    EXPECT_FALSE(read(std::string_view(payload).substr(0, payload.size() - 1))) << i;
    EXPECT_FALSE(read(payload + "x")) << i;
  }
  // The explicit length 1 keeps the zero byte, which would otherwise read as an empty string. It
  // replaces the first byte, where the operation stands.
  for (const char* odd : {"\x00", "\x04"})
    EXPECT_FALSE(read_request(std::string(odd, 1) + payloads[0].substr(1)));
  EXPECT_FALSE(read_answer(std::string("\x02\x00\x00\x00\x00", 5)));
  EXPECT_FALSE(read_answer(std::string("\x01\x07\x00\x00\x00\x00", 6)));
}

TEST(SecretHelperProtocol, ServingAnsweredWhatTheStoreAnswers) {
  testing::FakeCredentialStore store;
  // One store serves all the steps, so their order matters: the second remove fails because the
  // first took the entry away. A write or remove that succeeds answers with an empty value.
  auto serve = [&](Op operation, std::string value = "") {
    return text_of(serve_request(store, HelperRequest{operation, "svc", "k", std::move(value)}));
  };
  EXPECT_EQ(serve(Op::read), "error 2 nothing stored");
  EXPECT_EQ(serve(Op::write, "v\n"), "value ");
  EXPECT_EQ(serve(Op::read), "value v\n");
  EXPECT_EQ(serve(Op::remove), "value ");
  EXPECT_EQ(serve(Op::remove), "error 2 nothing stored");
  store.open_failure = CredentialError{K::invalid, "refused"};
  EXPECT_EQ(serve(Op::read), "error 5 refused");
}

// A folder of fake helpers: shell scripts that stand in for the helper program, and the real
// helper, reached through a script that counts its starts and records its process id.
class SecretHelperStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. A folder left under the same
    // id goes first, since an old starts or once file would upset the counts.
    root_ = fs::path(::testing::TempDir()) / ("secret-helpers-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root_ / name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The real helper on no bus at all: every call it serves fails to reach the Secret Service.
  std::string real_helper_without_a_bus() {
    // exec keeps the process id, so the $$ written to pid is the helper's own and a kill reaches
    // it directly. starts grows by a line per start, while pid is overwritten and names the
    // latest.
    return "echo started >> " + (root_ / "starts").string() + "\necho $$ > " +
           (root_ / "pid").string() + "\nexec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " +
           "-u WAYLAND_DISPLAY XDG_RUNTIME_DIR=" + root_.string() + " " KEL_SECRET_HELPER;
  }

  int starts() {
    std::ifstream in(root_ / "starts");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  fs::path root_;
};

// Waits (at most 10 s) until the child `pid` has ended and left only its zombie: every thread
// of it gone, and with the last one its descriptors.
void wait_until_ended(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat;
    std::getline(std::ifstream(proc / "stat"), stat);
    // The main thread can show as a zombie while others still run, so the threads are counted too.
    // The child must not be reaped meanwhile: without its /proc folder this iterator throws.
    const auto threads = std::distance(fs::directory_iterator(proc / "task"), {});
    if (stat.find(") Z ") != std::string::npos && threads == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << pid << " has not ended";
}

std::string read_with(SecretHelperStore& store) {
  auto entry = store.open_entry("svc", "k");
  if (!entry) return "open " + entry.error().description;
  auto value = (*entry)->read_password();
  if (value) return "value " + *value;
  return std::to_string(static_cast<int>(value.error().kind)) + " " + value.error().description;
}

TEST_F(SecretHelperStoreTest, AHelperThatCannotServeFailsTheCallAtOnceSayingWhy) {
  using namespace std::chrono_literals;
  // The header of the request is read before each fake acts, so the whole request was sent.
  const std::string skip_header = "head -c 4 > /dev/null\n";
  struct Case {
    Result<fs::path, std::string> program;
    std::string expected;
  };
  const std::string missing = (root_ / "missing").string();
  // cut announces 9 bytes (octal 011) and sends one, so it ends in mid-answer. huge is refused for
  // its announced length alone, and odd for a complete payload of one byte. Both then sleep, so a
  // message about the time limit would show that the store had waited for more.
  const Case cases[] = {
      {Err(std::string("no mapping")),
       "0 the secret helper of a forked process cannot be found: no mapping"},
      {fs::path(missing), "0 the secret helper of a forked process cannot be started: spawn " +
                              missing + ": No such file or directory (os error 2)"},
      {script("ends", skip_header + "exit 0"), "0 the secret helper ended before it answered"},
      {script("cut", skip_header + "printf '\\011\\000\\000\\000\\000'"),
       "0 the secret helper ended before it answered"},
      {script("huge", skip_header + "printf '\\377\\377\\377\\377'; sleep 30"),
       "0 the secret helper's answer is out of form"},
      {script("odd", skip_header + "printf '\\001\\000\\000\\000\\007'; sleep 30"),
       "0 the secret helper's answer is out of form"},
      {script("silent", "exec sleep 30"), "0 the secret helper gave no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SecretHelperStore store(c.program, 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_with(store), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.expected;
  }
}

TEST_F(SecretHelperStoreTest, RefusalsComeBeforeTheHelperIsStarted) {
  // This script records each start, so the count of 0 at the end shows that neither the refusals
  // nor opening an entry ran it.
  SecretHelperStore store(script("helper", real_helper_without_a_bus()), std::chrono::seconds(30));
  EXPECT_EQ(store.open_entry(std::string_view("s\0x", 3), "k").error().kind, K::invalid);
  EXPECT_EQ(store.open_entry("s", std::string(kMaxSecretTextBytes + 1, 'k')).error().kind,
            K::too_long);
  auto entry = store.open_entry("svc", "k");
  ASSERT_TRUE(entry);
  const auto written = (*entry)->write_password(std::string(kMaxSecretTextBytes + 1, 'v'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, K::too_long);
  EXPECT_EQ(starts(), 0);
}

TEST_F(SecretHelperStoreTest, TheRealHelperAnswersAndALostHelperIsReplacedByTheNextCall) {
  const std::string unreachable = "0 Cannot autolaunch D-Bus without X11 $DISPLAY";
  // The first start ends once it has read the first request's header; the later ones are the
  // real helper.
  const fs::path program =
      script("helper", "if [ ! -e " + (root_ / "once").string() + " ]; then touch " +
                           (root_ / "once").string() + "; head -c 4 > /dev/null; exit 0; fi\n" +
                           real_helper_without_a_bus());
  // The start that ends early does not reach the echo to starts, so the three calls below count as
  // 1. An unreachable bus is an ordinary answer, after which the helper stays in use.
  SecretHelperStore store(program, std::chrono::seconds(30));
  EXPECT_EQ(read_with(store), "0 the secret helper ended before it answered");
  EXPECT_EQ(read_with(store), unreachable);
  EXPECT_EQ(read_with(store), unreachable);
  EXPECT_EQ(starts(), 1);  // one helper served both calls

  // Killed between two calls: the next call finds it gone and starts another before asking.
  int pid = 0;
  std::ifstream(root_ / "pid") >> pid;
  // kill with 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // kill can return before the process is gone, and a call made at once could still find its
  // descriptors open.
  wait_until_ended(pid);
  EXPECT_EQ(read_with(store), unreachable);
  EXPECT_EQ(starts(), 2);
}

}  // namespace
}  // namespace kel::platform
