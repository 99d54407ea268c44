// Launches a browser, prints its process group and exits without closing
// it: the exit handler must take the browser down.
#include <cstdio>
#include <cstdlib>

#include "browser/chromium_backend.h"
#include "core/async/async.h"

int main() {
  auto launched = kel::async::block_on(kel::browser::launch_chromium_backend(800, 600, true));
  if (!launched.ok() || !launched->ok()) return 2;
  std::printf("%d\n", static_cast<int>((**launched)->process_group()));
  std::fflush(stdout);
  std::exit(0);
}
