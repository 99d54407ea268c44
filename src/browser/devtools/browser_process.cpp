/*
 * Launches a Chromium-family browser as a child process with a profile directory of its own, talks
 * to it over a pair of DevTools pipes, and ends it together with its profile. A caller builds a
 * config, launches, awaits readiness and then opens pages; the launch hands back the event stream
 * that holds the reply pipe beside the browser object. Pages are tracked only weakly, so that a
 * crash or detach event can be passed on to a page still in use. A registry of live process groups
 * lets an exit handler end browsers that nobody closed.
 */
#include "browser/devtools/browser_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "browser/devtools/launch_log.h"
#include "browser/devtools/profile_dir.h"
#include "core/per_process.h"
#include "platform/browser_binary.h"

namespace kel::browser::devtools {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The descriptor numbers are fixed by the browser: with --remote-debugging-pipe it reads commands
// from 3 and writes replies to 4.
constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;

// Live browsers by process group, with their profiles, for the exit handler.
struct LiveBrowsers {
  std::mutex mutex;
  std::map<pid_t, std::filesystem::path> groups;
};

// Never destroyed: used at exit. A forked child keeps a registry of its own, so that its exit
// ends only the browsers it launched itself.
LiveBrowsers& live_browsers() {
  static core::PerProcess<LiveBrowsers> live;
  return *live.get([] { return new LiveBrowsers(); });
}

// The negative id signals the whole process group, helper processes included. Removal errors are
// dropped, since nothing could handle them during exit.
void kill_live_browsers_at_exit() {
  auto& live = live_browsers();
  std::lock_guard lock(live.mutex);
  for (const auto& [pgid, profile] : live.groups) {
    ::kill(-pgid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
  }
  live.groups.clear();
}

// The handler is registered once, with the first browser. A forked child inherits the
// registration, but the handler then finds the child's own registry.
void remember_live(pid_t pgid, const std::filesystem::path& profile) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(kill_live_browsers_at_exit); });
  auto& live = live_browsers();
  std::lock_guard lock(live.mutex);
  live.groups[pgid] = profile;
}

// An entry must not outlast its browser: the system may reuse the id, and the exit handler would
// then kill an unrelated group.
void forget_live(pid_t pgid) {
  auto& live = live_browsers();
  std::lock_guard lock(live.mutex);
  live.groups.erase(pgid);
}

std::vector<std::string> browser_args(const LaunchConfig& config,
                                      const std::filesystem::path& profile) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + profile.string(),
      "--window-size=" + std::to_string(config.width) + "," + std::to_string(config.height)};
  if (config.headless) args.push_back("--headless=new");
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

}  // namespace

// Fills in only the executable, size and mode; the timeouts stay as LaunchConfig initialises them.
Result<LaunchConfig> build_launch_config(std::uint32_t width, std::uint32_t height, bool headless) {
  auto executable = platform::find_browser_binary();
  if (!executable)
    return Err(
        std::string("no Chromium-family browser found (install chromium or set KEL_BROWSER_PATH)"));
  LaunchConfig config;
  config.executable = *executable;
  config.width = width;
  config.height = height;
  config.headless = headless;
  return config;
}

// The group id is read from the member, as the parameter is already moved from; child_ must
// therefore be declared before pgid_. The child's process id serves as its group id.
Browser::Browser(LaunchConfig config, process::Child child, std::shared_ptr<Connection> connection,
                 std::filesystem::path profile, async::JoinHandle<std::string> launch_log)
    : config_(std::move(config)),
      child_(std::move(child)),
      connection_(std::move(connection)),
      profile_(std::move(profile)),
      launch_log_(std::move(launch_log)),
      pgid_(child_->id()) {
  remember_live(pgid_, profile_);
}

// A destructor cannot await, so a browser that was not closed is killed without a polite request.
// After close() child_ is empty and nothing is left to do.
Browser::~Browser() {
  if (child_ && child_->ours()) forget_and_kill();
}

// Needs a child to be present. It leaves child_ empty, which is what turns a later close() or the
// destructor into a no-op.
void Browser::forget_and_kill() {
  child_->kill_group();
  forget_live(pgid_);
  child_.reset();  // reaped in the background
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

Result<std::pair<std::shared_ptr<Browser>, EventStream>> Browser::launch(
    const LaunchConfig& config) {
  auto profile = create_profile_dir();
  if (!profile) return Err(profile.error());
  process::SpawnOptions options;
  options.program = config.executable;
  options.args = browser_args(config, profile->root);
  options.environment = environment_with_tmpdir(profile->tmp);
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::pipe;
  options.extra_pipes = {{kCommandFd, process::PipeDirection::to_child},
                         {kReplyFd, process::PipeDirection::from_child}};
  auto child = process::spawn(options);
  // No Browser owns the profile yet, so it is removed here; after construction forget_and_kill
  // does that.
  if (!child) {
    std::error_code ignored;
    std::filesystem::remove_all(profile->root, ignored);
    return Err(child.error());
  }
  auto commands = child->take_writer(kCommandFd);
  auto replies = child->take_reader(kReplyFd);
  // Draining starts at once, because a browser writing to a full stderr pipe would block.
  // wait_ready later joins this task for the browser's last words.
  auto launch_log = async::spawn(drain_launch_log(std::move(*child->take_stderr())));
  auto connection = std::make_shared<Connection>(std::move(*commands), config.reply_timeout);
  std::shared_ptr<Browser> browser(new Browser(config, std::move(*child), connection,
                                               std::move(profile->root), std::move(launch_log)));
  // The browser holds the connection and the connection holds this callback, so a strong reference
  // here would be a cycle that keeps both alive.
  std::weak_ptr<Browser> weak = browser;
  connection->subscribe("", [weak](const std::string& method, const json& params) {
    if (auto alive = weak.lock()) alive->on_browser_event(method, params);
  });
  return std::pair{std::move(browser), EventStream(connection, std::move(*replies))};
}

async::Task<Status> Browser::wait_ready() {
  auto version =
      co_await connection_->send_within(config_.launch_timeout, "Browser.getVersion", {});
  if (version) co_return Status{};
  if (!child_) co_return Err(version.error());
  // A browser that ended before it answered closed the pipe, whether its replies ended first or
  // the command found no reader: its exit and its own last words say why.
  auto status = co_await child_->wait_for(connection_->is_shut() ? 5s : 1s);
  // Still running, so there is no exit to explain and the original error stands.
  if (!status) co_return Err(version.error());
  std::string reason = "the browser closed the DevTools pipe (" + status->display() + ")";
  // The three tests cover a drain that does not end within 2 s, a failed join and an empty log; in
  // each case the reason goes out without the log.
  if (auto said = co_await async::timeout(2s, launch_log_.join());
      said && *said && !(*said)->empty())
    reason += ": " + **said;
  co_return Err(std::move(reason));
}

async::Task<Result<std::shared_ptr<Page>>> Browser::new_page(std::string url) {
  json create = {{"url", std::move(url)}};
  auto created = co_await connection_->send("Target.createTarget", std::move(create));
  if (!created) co_return Err(created.error());
  const std::string target_id = created->value("targetId", std::string());
  // A flattened session shares the one connection, its messages told apart by session id.
  json attach = {{"targetId", target_id}, {"flatten", true}};
  auto attached = co_await connection_->send("Target.attachToTarget", std::move(attach));
  if (!attached) co_return Err(attached.error());
  auto page = std::make_shared<Page>(
      connection_, target_id, attached->value("sessionId", std::string()), config_.reply_timeout);
  {
    // Registered before set_up, so that a crash during set-up already reaches the page. Entries of
    // pages since released are dropped on the same occasion, which keeps the map from growing.
    std::lock_guard lock(pages_mutex_);
    std::erase_if(pages_, [](const auto& entry) { return entry.second.expired(); });
    pages_[target_id] = page;
  }
  // Without this close the tab would stay open in the browser with no Page to use it.
  if (auto ready = co_await set_up(*page); !ready) {
    co_await close_page(*page);
    co_return Err(ready.error());
  }
  co_return page;
}

async::Task<Status> Browser::set_up(Page& page) {
  if (auto started = co_await page.start(); !started) co_return Err(started.error());
  // The page's viewport is 800x600 whatever the launch window. For a 1920x1080 window the centre
  // (960, 540) lies outside it, and scroll_point falls back to (400, 300).
  const json viewport = {
      {"width", 800}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}};
  if (auto set = co_await page.send("Emulation.setDeviceMetricsOverride", viewport); !set)
    co_return Err(set.error());
  json touch = {{"enabled", false}};
  if (auto set = co_await page.send("Emulation.setTouchEmulationEnabled", std::move(touch)); !set)
    co_return Err(set.error());
  co_return Status{};
}

// Best effort: a failure or a missing answer within 2 s is ignored.
async::Task<void> Browser::close_page(const Page& page) {
  json target = {{"targetId", page.target_id()}};
  (void)co_await connection_->send_within(2s, "Target.closeTarget", std::move(target));
}

void Browser::on_browser_event(const std::string& method, const json& params) {
  const char* reason = nullptr;
  if (method == "Target.targetCrashed") reason = "the page's renderer crashed";
  if (method == "Target.detachedFromTarget") reason = "the browser detached the page";
  if (!reason) return;
  auto target = params.find("targetId");
  if (target == params.end() || !target->is_string()) return;
  const std::string& target_id = target->get_ref<const std::string&>();
  // The strong reference is taken under the lock, but mark_lost runs after its release, so it
  // cannot deadlock on pages_mutex_ and the page stays alive through the call.
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(target_id);
    if (it != pages_.end()) page = it->second.lock();
  }
  if (page) page->mark_lost(reason);
}

async::Task<void> Browser::close() {
  // A browser that a forked child inherited is its parent's: the child only lets go of it.
  if (!child_ || !child_->ours()) co_return;
  // Asks politely first, unless the connection is already shut and no answer could come.
  if (!connection_->is_shut()) (void)co_await connection_->send_within(2s, "Browser.close", {});
  // Ends whatever ignored the request or remained in the group. The wait gives the process up to 5
  // s to be gone before forget_and_kill deletes the profile it was using.
  child_->kill_group();
  (void)co_await child_->wait_for(5s);
  forget_and_kill();
}

}  // namespace kel::browser::devtools
