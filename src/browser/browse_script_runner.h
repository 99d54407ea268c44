// The browse-script runner behind `browser_run` and `browser_close`: the
// session slot of a KelRuntime, the launch on first use, and the run of
// one script as {"steps":[...]}.
//
// The slot holds the current session, readable without waiting, and a
// one-permit lock that serialises launches: concurrent first calls launch
// one browser, a failed launch leaves the slot as it was so that the next
// caller tries again, and a session closed by `browser_close`, or whose
// browser died (its process ended, the pipe closed), is replaced by the next
// run's launch (with that run's size and mode; a dead one is closed first,
// which reaps it and removes its profile). Once a session is open, a run's
// width, height and headed are ignored.
//
// Runs on one slot take turns: a run waits until the one before it ended,
// so two scripts never drive the one page at once. A run launches (or
// reuses) the session first and only then reads the script, so an
// unreadable first script still leaves a ready browser. The operations run
// one at a time; the first failing step ends the run and is its last
// record, and the call itself still succeeds. Launch, parse and
// session-reference failures are the call's error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser/browser_session.h"
#include "platform/credential_store.h"

namespace kel::browser {

// Starts a browser: width, height, headless.
using BrowserLauncher = std::function<async::Task<BrowserResult<std::shared_ptr<BrowserBackend>>>(
    std::uint32_t, std::uint32_t, bool)>;

BrowserLauncher chromium_launcher();

class BrowserSessionSlot {
 public:
  explicit BrowserSessionSlot(BrowserLauncher launcher = chromium_launcher());

  // The session of the slot, none before the first successful launch.
  std::shared_ptr<BrowserSession> current() const;
  // The open session, launching one when there is none or it was closed;
  // errors are "launch chrome: " and the launch error's display.
  async::Task<Result<std::shared_ptr<BrowserSession>, std::string>> open(
      std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
      std::optional<bool> headed);
  // Held by a run for its whole length.
  async::Mutex& run_lock() { return run_lock_; }

 private:
  BrowserLauncher launcher_;
  async::Mutex run_lock_;
  async::Mutex launch_lock_;
  mutable std::mutex mutex_;
  std::shared_ptr<BrowserSession> session_;  // guarded by mutex_
};

struct BrowseRunOptions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> headed;
};

// The result text {"steps":[...]}, or the call's error text.
async::Task<Result<std::string, std::string>> run_browse_script(BrowserSessionSlot& slot,
                                                                platform::CredentialStore& store,
                                                                std::string script_json,
                                                                BrowseRunOptions options);

}  // namespace kel::browser
