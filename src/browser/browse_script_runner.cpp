/*
 * Runs a browse script against the slot's shared browser session and reports its steps as JSON. A
 * run takes the run lock, gets a session from the slot, parses the script, resolves its session
 * reference and then executes the operations in order. Opening a session uses a separate launch
 * lock, always taken after the run lock here, while a plain mutex guards just the session pointer.
 */
#include "browser/browse_script_runner.h"

#include <chrono>

#include "browser/chromium_backend.h"
#include "browser/session_ref.h"
#include "core/json/writer.h"
#include "core/time.h"

namespace kel::browser {

namespace {

constexpr std::uint32_t kDefaultWidth = 1280;
constexpr std::uint32_t kDefaultHeight = 720;

bool is_open(const std::shared_ptr<BrowserSession>& session) {
  return session && !session->closed.load() && session->backend->browser_alive();
}

// `ok` is read first because the outcome is moved from below. Both "data" and "error" are present
// in every record, with the one that does not apply left null.
json::Value step_record(BrowseStepOutcome step, std::uint64_t duration_ms) {
  const bool ok = step.outcome.ok();
  json::Value record = {{"duration_ms", duration_ms}, {"op", std::move(step.op)}};
  record["status"] = ok ? "ok" : "error";
  record["data"] = ok ? std::move(step.outcome).value() : json::Value();
  record["error"] = ok ? json::Value() : json::Value(step.outcome.error());
  return record;
}

}  // namespace

BrowserLauncher chromium_launcher() {
  return [](std::uint32_t width, std::uint32_t height,
            bool headless) -> async::Task<BrowserResult<std::shared_ptr<BrowserBackend>>> {
    auto launched = co_await launch_chromium_backend(width, height, headless);
    if (!launched) co_return Err(launched.error());
    co_return std::shared_ptr<BrowserBackend>(std::move(*launched));
  };
}

BrowserSessionSlot::BrowserSessionSlot(BrowserLauncher launcher) : launcher_(std::move(launcher)) {}

std::shared_ptr<BrowserSession> BrowserSessionSlot::current() const {
  std::lock_guard lock(mutex_);
  return session_;
}

async::Task<Result<std::shared_ptr<BrowserSession>, std::string>> BrowserSessionSlot::open(
    std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
    std::optional<bool> headed) {
  // Fast path: an open session is returned without waiting for a launch in progress.
  if (auto session = current(); is_open(session)) co_return session;
  auto permit = co_await launch_lock_.lock();
  // A launch that finished while this call waited serves it too.
  if (auto session = current(); is_open(session)) co_return session;
  // The slot is overwritten only after a successful launch, so if the launch below fails, the
  // closed session stays there and the next call comes through here again.
  if (auto dead = current()) co_await close_browser_session(*dead);
  const bool headless = !headed.value_or(false);
  auto launched =
      co_await launcher_(width.value_or(kDefaultWidth), height.value_or(kDefaultHeight), headless);
  if (!launched) co_return Err("launch chrome: " + launched.error().display());
  auto session = std::make_shared<BrowserSession>(std::move(*launched));
  {
    // Held for the assignment alone and never across a `co_await`, since a coroutine may resume on
    // another thread and a `std::mutex` must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  co_return session;
}

async::Task<Result<std::string, std::string>> run_browse_script(BrowserSessionSlot& slot,
                                                                platform::CredentialStore& store,
                                                                std::string script_json,
                                                                BrowseRunOptions options) {
  // The permit lives until the coroutine ends, so early error returns release it too.
  auto turn = co_await slot.run_lock().lock();
  auto session = co_await slot.open(options.width, options.height, options.headed);
  if (!session) co_return Err(session.error());
  auto script = formats::parse_browse_script_json(script_json);
  if (!script) co_return Err("parse script: " + script.error().display());
  auto operations = resolve_session_ref(store, script->session_ref, std::move(script->operations));
  if (!operations) co_return Err(operations.error());

  json::Value steps = json::Value::array();
  for (formats::BrowseOp& op : *operations) {
    const auto started = std::chrono::steady_clock::now();
    BrowseStepOutcome step = co_await run_browse_step(**session, std::move(op));
    const std::uint64_t duration_ms =
        core::elapsed_whole_ms(started, std::chrono::steady_clock::now());
    const bool failed = !step.outcome.ok();
    // Recorded before the failure check, so the failing step is included: if the second of three
    // operations fails, "steps" holds two records, "ok" then "error". `failed` is saved beforehand
    // because `step` is moved here.
    steps.push_back(step_record(std::move(step), duration_ms));
    if (failed) break;
  }
  co_return json::to_compact(json::Value{{"steps", std::move(steps)}});
}

}  // namespace kel::browser
