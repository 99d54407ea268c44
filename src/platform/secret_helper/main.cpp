// kel-secret-helper: serves the secret requests of the process that started
// it (secret_helper_store.h) with the libsecret store of its own process.
//
// It reads request frames on its standard input and writes one answer frame
// for each on its standard output (secret_helper_protocol.h), one request at
// a time. It ends with status 0 when its input closes between two frames,
// and with status 1 on a frame out of form, a frame cut short or an answer
// it cannot write. It writes nothing else anywhere, and takes no arguments.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fd_write.h"
#include "platform/libsecret_store.h"
#include "platform/secret_helper_protocol.h"

namespace {

enum class Read { whole, closed, broken };

// Fills `bytes` from `fd`: whole, closed before its first byte, or broken (closed part-way, or
// failed).
Read read_exactly(int fd, std::string& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 && got == 0 ? Read::closed : Read::broken;
  }
  return Read::whole;
}

}  // namespace

int main() {
  using namespace kel::platform;
  for (;;) {
    std::string header(kFrameHeaderBytes, '\0');
    const Read started = read_exactly(STDIN_FILENO, header);
    if (started == Read::closed) return 0;
    if (started == Read::broken) return 1;
    const std::size_t length = frame_length(header);
    if (length > kMaxRequestBytes) return 1;
    std::string payload(length, '\0');
    if (read_exactly(STDIN_FILENO, payload) != Read::whole) return 1;
    const std::optional<HelperRequest> request = read_request(payload);
    if (!request) return 1;
    const HelperAnswer answer = serve_request(libsecret_credential_store(), *request);
    if (kel::core::write_fully(STDOUT_FILENO, answer_frame(answer)) != 0) return 1;
  }
}
