// Browser: a Chromium-family browser launched and controlled over
// --remote-debugging-pipe; it never opens a listening port.
//
// The browser runs in a process group of its own with a fresh profile
// directory (see profile_dir.h; the browser's temporary files live in it
// too) that is removed when the browser is released. `--no-sandbox` is passed only when this
// process runs as root, where the browser refuses to start otherwise. Release (`close`, or dropping
// the last reference) asks the browser to close, kills the whole process group (helpers the browser
// started are reparented but stay in the group), reaps it and removes the profile. Browsers still
// alive when this process exits are killed by an exit handler. A browser that a
// child made by fork() inherited stays its parent's: the child never closes,
// kills or removes it.
//
// What the browser writes to its standard error is read all along; a launch
// whose browser ends before it answers fails with the browser's exit status
// and its own reason (see launch_log.h).
//
// Every page the client opens gets the client's viewport: 800x600 CSS
// pixels, scale 1, not mobile, touch emulation off. The browser's reports
// that a page's renderer crashed or that a page was detached mark that page
// lost (see page.h).
// Thread safety: shared by reference; usable from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "browser/devtools/connection.h"
#include "browser/devtools/page.h"
#include "core/async/async.h"
#include "core/process/child_process.h"
#include "core/result.h"

namespace kel::browser::devtools {

struct LaunchConfig {
  std::string executable;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool headless = true;
  std::chrono::milliseconds launch_timeout{20000};
  std::chrono::milliseconds reply_timeout{30000};
};

// The configuration for a window of `width` x `height`; fails when no
// browser executable is found (see platform/browser_binary.h).
Result<LaunchConfig> build_launch_config(std::uint32_t width, std::uint32_t height, bool headless);

class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the browser; its replies flow once a task polls the returned
  // stream. `wait_ready` then checks that it answers.
  static Result<std::pair<std::shared_ptr<Browser>, EventStream>> launch(
      const LaunchConfig& config);
  // Waits for the browser's first reply, for at most the launch time-out; a
  // browser that closed its pipe first is reported with why it ended.
  async::Task<Status> wait_ready();
  // Opens a page at `url` and attaches to it with the client's viewport; a
  // page that fails its set-up is closed.
  async::Task<Result<std::shared_ptr<Page>>> new_page(std::string url);
  // Closes a page's target (a lost page's included); failures are dropped.
  async::Task<void> close_page(const Page& page);
  // Closes the browser and waits until its process group is gone.
  async::Task<void> close();

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  pid_t process_group() const { return pgid_; }

 private:
  Browser(LaunchConfig config, process::Child child, std::shared_ptr<Connection> connection,
          std::filesystem::path profile, async::JoinHandle<std::string> launch_log);
  void forget_and_kill();
  // Starts a page attached to and gives it the client's viewport.
  async::Task<Status> set_up(Page& page);
  void on_browser_event(const std::string& method, const nlohmann::json& params);

  LaunchConfig config_;
  std::optional<process::Child> child_;
  std::shared_ptr<Connection> connection_;
  std::filesystem::path profile_;
  async::JoinHandle<std::string> launch_log_;  // the reason its standard error gives
  pid_t pgid_ = -1;
  std::mutex pages_mutex_;
  std::map<std::string, std::weak_ptr<Page>> pages_;  // by target id; guarded by pages_mutex_
};

}  // namespace kel::browser::devtools
