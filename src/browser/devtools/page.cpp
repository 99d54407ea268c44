/*
 * Drives one attached page over the shared connection and tracks its URL, finished loads and
 * whether it is lost. start subscribes on_event, enables the events and spawns watch_for_stalls;
 * from then on events update the state under mutex_ and wake the load waits, which check it again.
 * Commands sent with send and load waits leave a BusyMark, by which the watch notices a stall and
 * probes the page. Every path that gives the page up ends in lose, which fails waiting commands
 * and wakes waiters. Locks are released before calls that take mutex_ themselves.
 */
#include "browser/devtools/page.h"

#include <algorithm>

#include "core/trace.h"

namespace kel::browser::devtools {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A load can finish before wait_for_load is called for it, so the latest loader ids are
// remembered; the ninth pushes out the oldest.
constexpr std::size_t kRememberedLoads = 8;
constexpr std::chrono::milliseconds kShutCheck{250};
constexpr std::string_view kTraceTarget = "kel_browser::page";
// A command or load wait outstanding this long makes the watch probe the
// page; a probe unanswered for kProbeLimit finds the main thread stuck.
constexpr auto kStallLimit = 3s;
constexpr auto kStallCheckPeriod = 500ms;
constexpr std::chrono::milliseconds kProbeLimit{2000};
// A fresh page answers its set-up at once unless its renderer died as it
// was handed over (it then answers nothing until the page is closed).
constexpr std::chrono::milliseconds kStartLimit{10000};
// A page asking its user something opens a dialog now and then; more than
// kDialogBurst within kDialogWindow, or kStalledDialogs while a command or
// load wait stalls (the loop is slower on a loaded machine), are a loop.
constexpr std::size_t kDialogBurst = 20;
constexpr auto kDialogWindow = 1s;
constexpr std::size_t kStalledDialogs = 3;
constexpr std::string_view kDialogLoop = "the page opened JavaScript dialogs in a loop";
constexpr std::string_view kStoppedResponding = "the page stopped responding";

// Yields an empty string when the member is absent or no string, so callers treat both alike.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "result" of an evaluation's reply, or what it threw.
Result<json> evaluation_result(const json& reply) {
  auto thrown = reply.find("exceptionDetails");
  if (thrown == reply.end()) return reply.value("result", json::object());
  std::string text = text_member(*thrown, "text");
  const json exception = thrown->value("exception", json::object());
  std::string description = text_member(exception, "description");
  // An Error object's description carries its message; a thrown plain string has none, and the
  // general text is used.
  return Err("evaluation threw: " + (description.empty() ? text : description));
}

// A task of its own, so that the time-out in wait_for_load can give up one slice of waiting.
async::Task<bool> await_wake(std::shared_ptr<async::detail::OneShot<bool>> shot) {
  co_return co_await shot->wait();
}

}  // namespace

Page::Page(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id,
           std::chrono::milliseconds navigation_timeout)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      navigation_timeout_(navigation_timeout) {}

Page::~Page() {
  connection_->unsubscribe(session_id_);
}

// Records when a command or load wait began, for as long as the mark lives in the coroutine's
// frame, so each way out removes it. The set is a multiset because two waits can start at the same
// instant, and the stored iterator erases just this one. The page must outlive the mark.
class Page::BusyMark {
 public:
  explicit BusyMark(Page& page) : page_(page) {
    std::lock_guard lock(page_.mutex_);
    mark_ = page_.busy_since_.insert(std::chrono::steady_clock::now());
  }
  ~BusyMark() {
    std::lock_guard lock(page_.mutex_);
    page_.busy_since_.erase(mark_);
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Page& page_;
  std::multiset<std::chrono::steady_clock::time_point>::iterator mark_;
};

async::Task<Status> Page::start() {
  // The connection stores the sink and the page owns a share of the connection, so a strong
  // pointer here would keep both alive in a circle. Subscribing comes before the enabling
  // commands, so that the first events find a sink.
  std::weak_ptr<Page> weak = weak_from_this();
  connection_->subscribe(session_id_, [weak](const std::string& method, const json& params) {
    if (auto page = weak.lock()) page->on_event(method, params);
  });
  for (const char* method : {"Page.enable", "Inspector.enable", "Page.setLifecycleEventsEnabled"}) {
    json params = json::object();
    if (std::string_view(method) == "Page.setLifecycleEventsEnabled") params["enabled"] = true;
    auto done = co_await send_within(kStartLimit, method, std::move(params));
    if (!done) co_return Err(done.error());
  }
  auto tree = co_await send_within(kStartLimit, "Page.getFrameTree");
  if (!tree) co_return Err(tree.error());
  const json frame = tree->value("frameTree", json::object()).value("frame", json::object());
  std::lock_guard lock(mutex_);
  // Events handled while the reply was on its way may already have set these to newer values, so
  // the frame tree only fills what is still unset.
  if (main_frame_id_.empty()) main_frame_id_ = text_member(frame, "id");
  if (!url_) url_ = text_member(frame, "url");
  (void)async::spawn(watch_for_stalls(weak));
  co_return Status{};
}

async::Task<Result<json>> Page::send(std::string method, json params) {
  if (params.is_null()) params = json::object();
  BusyMark busy(*this);
  const auto started = std::chrono::steady_clock::now();
  auto reply = co_await connection_->send(std::move(method), std::move(params), session_id_);
  // Only a failure that took at least the navigation time-out leads to a probe; a quick error
  // reply shows nothing about a stuck page. The caller gets the original error either way.
  if (!reply && std::chrono::steady_clock::now() - started >= navigation_timeout_)
    co_await check_answers();
  co_return reply;
}

// Unlike send, this leaves no BusyMark and never calls check_answers, so probes neither count as
// stalls nor set off further probes. The limit is capped: 10 s asked with a navigation time-out of
// 5 s waits 5 s.
async::Task<Result<json>> Page::send_within(std::chrono::milliseconds limit, std::string method,
                                            json params) {
  if (params.is_null()) params = json::object();
  return connection_->send_within(std::min(limit, navigation_timeout_), std::move(method),
                                  std::move(params), session_id_);
}

async::Task<Result<json>> Page::evaluate(std::string expression) {
  return evaluation(std::nullopt, std::move(expression));
}

async::Task<Result<json>> Page::evaluate_within(std::chrono::milliseconds limit,
                                                std::string expression) {
  return evaluation(limit, std::move(expression));
}

async::Task<Result<json>> Page::evaluation(std::optional<std::chrono::milliseconds> limit,
                                           std::string expression) {
  json params = {{"expression", std::move(expression)}, {"returnByValue", true}};
  // (Two awaits in one conditional expression miscompile with g++ 12.)
  Result<json> reply = Err(std::string());
  // An evaluation with a limit is invisible to the stall watch; one without counts as busy time
  // and may be stopped by it.
  if (limit)
    reply = co_await send_within(*limit, "Runtime.evaluate", std::move(params));
  else
    reply = co_await send("Runtime.evaluate", std::move(params));
  if (!reply) co_return Err(reply.error());
  co_return evaluation_result(*reply);
}

// Resolves the node to a remote object, calls the function with that object as its "this", and
// releases the object again.
async::Task<Result<json>> Page::call_on_node(std::int64_t backend_node_id, std::string function) {
  json node = {{"backendNodeId", backend_node_id}};
  auto resolved = co_await send("DOM.resolveNode", std::move(node));
  if (!resolved) co_return Err(resolved.error());
  const std::string object_id = text_member(resolved->value("object", json::object()), "objectId");
  if (object_id.empty()) co_return Err(std::string("DOM.resolveNode: the node has no object"));
  json call = {{"objectId", object_id},
               {"functionDeclaration", std::move(function)},
               {"returnByValue", true}};
  auto reply = co_await send("Runtime.callFunctionOn", std::move(call));
  // A failed release only keeps the object until the document goes.
  json object = {{"objectId", object_id}};
  co_await send("Runtime.releaseObject", std::move(object));
  // Looked at only after the release, so a failed call gives its object back too.
  if (!reply) co_return Err(reply.error());
  co_return evaluation_result(*reply);
}

std::optional<std::string> Page::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

async::Task<Result<DocumentMark>> Page::current_document() {
  auto tree = co_await send("Page.getFrameTree");
  if (!tree) co_return Err(tree.error());
  const json frame = tree->value("frameTree", json::object()).value("frame", json::object());
  std::lock_guard lock(mutex_);
  // The commit count is read when the reply has arrived, so it includes the main-frame navigations
  // whose events were handled by then.
  co_return DocumentMark{text_member(frame, "loaderId"), main_frame_commits_};
}

std::optional<std::string> Page::lost_reason() const {
  std::lock_guard lock(mutex_);
  return lost_reason_;
}

void Page::mark_lost(const std::string& reason) {
  lose(reason, false);
}

// The first reason wins and later calls change nothing. The state is set before anyone is woken:
// end_session fails the session's waiting commands, and the load waits find lost_reason_ when they
// check again. The lock is released first because wake_waiters takes it.
void Page::lose(const std::string& reason, bool to_unanswerable_dialog) {
  {
    std::lock_guard lock(mutex_);
    if (lost_reason_) return;
    lost_reason_ = reason;
    lost_to_unanswerable_dialog_ = to_unanswerable_dialog;
  }
  core::trace_event(core::TraceLevel::warn, kTraceTarget, "page lost",
                    {{"target_id", target_id_}, {"reason", reason}});
  connection_->end_session(session_id_, reason);
  wake_waiters();
}

// Evaluating "0" needs the page's main thread, so a stuck one gives no reply in time. An error
// reply counts as no answer as well.
async::Task<bool> Page::answers(std::chrono::milliseconds limit) {
  json trivial = json::object();
  trivial["expression"] = "0";
  auto probe = co_await send_within(limit, "Runtime.evaluate", std::move(trivial));
  co_return probe.ok();
}

async::Task<void> Page::check_answers() {
  // A closed pipe or a lost page would fail the probe at once and say nothing new about the main
  // thread.
  if (connection_->is_shut() || lost_reason()) co_return;
  const bool answered = co_await answers(kProbeLimit);
  if (!answered && !connection_->is_shut()) mark_lost(std::string(kStoppedResponding));
}

bool Page::lost_to_unanswerable_dialog() const {
  std::lock_guard lock(mutex_);
  return lost_to_unanswerable_dialog_;
}

// A dialog the old document opens while a navigation away starts can no
// longer be answered, and it holds the renderer's main thread (and so the
// next document) until the page is closed; the page is lost when it then
// stops answering.
async::Task<void> Page::answer_dialog(std::weak_ptr<Page> weak,
                                      std::shared_ptr<Connection> connection,
                                      std::string session_id, bool accept) {
  // Works from copies of the connection and session id, so waiting up to 2 s for the reply does
  // not keep the page alive; the page is locked only once the answer has failed.
  json answer = {{"accept", accept}};
  auto answered = co_await connection->send_within(kProbeLimit, "Page.handleJavaScriptDialog",
                                                   std::move(answer), std::move(session_id));
  if (answered || connection->is_shut()) co_return;
  auto page = weak.lock();
  if (!page) co_return;
  core::trace_event(core::TraceLevel::warn, kTraceTarget, "a JavaScript dialog cannot be answered",
                    {{"target_id", page->target_id_}, {"error", answered.error()}});
  if (page->lost_reason()) co_return;
  // A failed answer alone does not lose the page; the probe must fail too. The flag passed to lose
  // sets this loss apart from other pages that stopped responding.
  const bool answers = co_await page->answers(kProbeLimit);
  if (!answers && !connection->is_shut()) page->lose(std::string(kStoppedResponding), true);
}

// The caller holds mutex_, which this does not take; recent_dialogs is the form that locks.
std::size_t Page::dialogs_within(std::chrono::steady_clock::duration window) const {
  const auto since = std::chrono::steady_clock::now() - window;
  return static_cast<std::size_t>(
      std::count_if(recent_dialogs_.begin(), recent_dialogs_.end(),
                    [&](std::chrono::steady_clock::time_point at) { return at >= since; }));
}

std::size_t Page::recent_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_within(kStallLimit);
}

bool Page::busy_for(std::chrono::steady_clock::duration limit) const {
  std::lock_guard lock(mutex_);
  // The set is ordered, so its first entry is the oldest wait: with marks 4 s and 1 s old, a limit
  // of 3 s is reached. Many short commands in a row do not add up.
  return !busy_since_.empty() && std::chrono::steady_clock::now() - *busy_since_.begin() >= limit;
}

async::Task<void> Page::stop_script_unless_answering(std::chrono::milliseconds limit) {
  const bool answered = co_await answers(limit);
  // Checked again after the probe, since a page lost or a pipe closed meanwhile also makes it
  // fail, and there is then no script to stop.
  if (answered || lost_reason() || connection_->is_shut()) co_return;
  core::trace_event(core::TraceLevel::warn, kTraceTarget, "stopped a script that never yields",
                    {{"target_id", target_id_}});
  (void)co_await send_within(kProbeLimit, "Runtime.terminateExecution");
}

// Looks every 500 ms. A command that hangs from time 0 is noticed between 3 s and 3.5 s, and its
// script is stopped after a further probe of up to 2 s. The page is not marked lost for that, so
// the watch goes on.
async::Task<void> Page::watch_for_stalls(std::weak_ptr<Page> weak) {
  for (;;) {
    co_await async::sleep(kStallCheckPeriod);
    auto page = weak.lock();
    if (!page || page->lost_reason() || page->connection_->is_shut()) co_return;
    if (!page->busy_for(kStallLimit)) continue;
    // Tested before the probe: a page that opens dialog after dialog is given up, not merely
    // relieved of one script.
    if (page->recent_dialogs() >= kStalledDialogs) {
      page->mark_lost(std::string(kDialogLoop));
      co_return;
    }
    co_await page->stop_script_unless_answering(kProbeLimit);
    // Drops the strong pointer before the long sleep, which would otherwise keep a released page
    // alive for 3 s more.
    page.reset();
    co_await async::sleep(kStallLimit);
  }
}

// Each round checks the state, registers a fresh one-shot and waits for an event or the end of a
// short slice. Being woken only means something changed, so the loader id is looked up again every
// time.
async::Task<Status> Page::wait_for_load(std::string loader_id) {
  BusyMark busy(*this);
  const auto deadline = std::chrono::steady_clock::now() + navigation_timeout_;
  for (;;) {
    auto shot = std::make_shared<async::detail::OneShot<bool>>();
    {
      std::lock_guard lock(mutex_);
      if (std::find(loaded_loaders_.begin(), loaded_loaders_.end(), loader_id) !=
          loaded_loaders_.end())
        co_return Status{};
      if (lost_reason_) co_return Err(*lost_reason_);
      // Registered under the same lock as the checks, so a load event cannot slip in between the
      // look and the wait.
      waiters_.push_back(shot);
    }
    if (connection_->is_shut()) co_return Err("the browser closed the DevTools pipe");
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      // May mark a stuck page lost, but this call still reports the time-out.
      co_await check_answers();
      co_return Err("navigation did not finish loading within " +
                    std::to_string(navigation_timeout_.count()) + " ms");
    }
    // Events wake the wait; the short slice notices a connection that ended.
    auto woken = co_await async::timeout(std::min<std::chrono::nanoseconds>(left, kShutCheck),
                                         await_wake(shot));
    if (!woken.ok()) {
      std::lock_guard lock(mutex_);
      // wake_waiters has already taken out the shots it woke; one whose slice ran out must be
      // removed here, or a long wait would add about four a second.
      std::erase(waiters_, shot);
    }
  }
}

void Page::set_paused_request_sink(std::function<void(const json&)> sink) {
  std::lock_guard lock(mutex_);
  paused_request_sink_ = std::move(sink);
}

// Alerts and leave-page questions are accepted, so that a navigation away can go on; other types,
// such as confirm and prompt, are dismissed. The answer runs as a spawned task because events
// arrive on the task that reads the pipe, and awaiting the reply there would hold up its own
// delivery.
void Page::on_dialog(const json& params) {
  const std::string type = text_member(params, "type");
  const bool accept = type == "alert" || type == "beforeunload";
  bool looping = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    recent_dialogs_.push_back(now);
    while (now - recent_dialogs_.front() > kStallLimit) recent_dialogs_.pop_front();
    // The new dialog was added first, so the list is not empty and the count includes it: the 21st
    // dialog within one second is the one that trips the limit.
    looping = dialogs_within(kDialogWindow) > kDialogBurst;
  }
  // A lost page answers no dialog: the one open stops the loop until the
  // page is closed.
  if (looping) {
    mark_lost(std::string(kDialogLoop));
    return;
  }
  core::trace_event(core::TraceLevel::info, kTraceTarget,
                    accept ? "JavaScript dialog accepted" : "JavaScript dialog dismissed",
                    {{"target_id", target_id_}, {"type", type}});
  (void)async::spawn(answer_dialog(weak_from_this(), connection_, session_id_, accept));
}

void Page::on_event(const std::string& method, const json& params) {
  if (method == "Page.javascriptDialogOpening") {
    on_dialog(params);
    return;
  }
  if (method == "Inspector.targetCrashed") {
    mark_lost("the page's renderer crashed");
    return;
  }
  if (method == "Fetch.requestPaused") {
    // Copied under the lock and called outside it, so the sink may use the page's locking methods;
    // without a sink the event is dropped.
    std::function<void(const json&)> sink;
    {
      std::lock_guard lock(mutex_);
      sink = paused_request_sink_;
    }
    if (sink) sink(params);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (method == "Page.frameNavigated") {
      const json frame = params.value("frame", json::object());
      // Only child frames have a parent, and their navigations leave the page's URL and commit
      // count alone.
      if (frame.contains("parentId")) return;
      ++main_frame_commits_;
      main_frame_id_ = text_member(frame, "id");
      // The frame's url comes without its fragment, so "/a" and "#b" are joined to "/a#b".
      url_ = text_member(frame, "url") + text_member(frame, "urlFragment");
    } else if (method == "Page.navigatedWithinDocument") {
      // A move within the same document changes the URL but not main_frame_commits_, as no new
      // document was committed.
      if (text_member(params, "frameId") != main_frame_id_) return;
      url_ = text_member(params, "url");
    } else if (method == "Page.lifecycleEvent") {
      if (text_member(params, "name") != "load" || text_member(params, "frameId") != main_frame_id_)
        return;
      // The loader id ties the load to one navigation, so a wait for a newer document is not
      // satisfied by the older one's load event.
      loaded_loaders_.push_back(text_member(params, "loaderId"));
      if (loaded_loaders_.size() > kRememberedLoads) loaded_loaders_.erase(loaded_loaders_.begin());
    } else {
      return;
    }
  }
  wake_waiters();
}

void Page::wake_waiters() {
  std::vector<std::shared_ptr<async::detail::OneShot<bool>>> waiters;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list in one step, so each shot is set by one caller only, and a waiter
    // that resumes can register again without meeting a held lock.
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->set(true);
}

}  // namespace kel::browser::devtools
