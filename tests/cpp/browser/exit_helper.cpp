// Browser launches in a process of their own, for the tests of what a
// launch leaves behind:
//   browser_exit_helper          launches, prints its process group and exits
//                                without closing it (the exit handler must
//                                take the browser down);
//   browser_exit_helper hold     launches, prints its process group and waits
//                                to be killed;
//   browser_exit_helper cycles N launches and closes a browser N times.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/chromium_backend.h"
#include "core/async/async.h"

namespace {

std::shared_ptr<kel::browser::ChromiumBackend> launch() {
  auto launched = kel::async::block_on(kel::browser::launch_chromium_backend(800, 600, true));
  if (!launched.ok() || !launched->ok()) std::exit(2);
  return **launched;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cycles") {
    for (int i = 0, n = argc > 2 ? std::atoi(argv[2]) : 1; i < n; ++i)
      if (!kel::async::block_on(launch()->close()).ok()) return 3;
    return 0;
  }
  auto backend = launch();
  std::printf("%d\n", static_cast<int>(backend->process_group()));
  std::fflush(stdout);
  if (mode == "hold")
    for (;;) ::pause();
  std::exit(0);
}
