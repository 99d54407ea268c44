#include "browser/devtools/page.h"

#include <algorithm>

namespace kel::browser::devtools {

using nlohmann::json;

namespace {

constexpr std::size_t kRememberedLoads = 8;
constexpr std::chrono::milliseconds kShutCheck{250};

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

async::Task<Status> Page::start() {
  std::weak_ptr<Page> weak = weak_from_this();
  connection_->subscribe(session_id_, [weak](const std::string& method, const json& params) {
    if (auto page = weak.lock()) page->on_event(method, params);
  });
  for (const char* method : {"Page.enable", "Page.setLifecycleEventsEnabled"}) {
    json params = json::object();
    if (std::string_view(method) == "Page.setLifecycleEventsEnabled") params["enabled"] = true;
    auto done = co_await send(method, std::move(params));
    if (!done) co_return Err(done.error());
  }
  auto tree = co_await send("Page.getFrameTree");
  if (!tree) co_return Err(tree.error());
  const json frame = tree->value("frameTree", json::object()).value("frame", json::object());
  std::lock_guard lock(mutex_);
  if (main_frame_id_.empty()) main_frame_id_ = text_member(frame, "id");
  if (!url_) url_ = text_member(frame, "url");
  co_return Status{};
}

async::Task<Result<json>> Page::send(std::string method, json params) {
  if (params.is_null()) params = json::object();
  return connection_->send(std::move(method), std::move(params), session_id_);
}

async::Task<Result<json>> Page::evaluate(std::string expression) {
  json params = {{"expression", std::move(expression)}, {"returnByValue", true}};
  auto reply = co_await send("Runtime.evaluate", std::move(params));
  if (!reply) co_return Err(reply.error());
  auto thrown = reply->find("exceptionDetails");
  if (thrown != reply->end()) {
    std::string text = text_member(*thrown, "text");
    const json exception = thrown->value("exception", json::object());
    std::string description = text_member(exception, "description");
    co_return Err("evaluation threw: " + (description.empty() ? text : description));
  }
  co_return reply->value("result", json::object());
}

std::optional<std::string> Page::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

async::Task<Status> Page::wait_for_load(std::string loader_id) {
  const auto deadline = std::chrono::steady_clock::now() + navigation_timeout_;
  for (;;) {
    auto shot = std::make_shared<async::detail::OneShot<bool>>();
    {
      std::lock_guard lock(mutex_);
      if (std::find(loaded_loaders_.begin(), loaded_loaders_.end(), loader_id) !=
          loaded_loaders_.end())
        co_return Status{};
      waiters_.push_back(shot);
    }
    if (connection_->is_shut()) co_return Err("the browser closed the DevTools pipe");
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0))
      co_return Err("navigation did not finish loading within " +
                    std::to_string(navigation_timeout_.count()) + " ms");
    // Events wake the wait; the short slice notices a connection that ended.
    auto woken = co_await async::timeout(std::min<std::chrono::nanoseconds>(left, kShutCheck),
                                         await_wake(shot));
    if (!woken.ok()) {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, shot);
    }
  }
}

void Page::set_paused_request_sink(std::function<void(const json&)> sink) {
  std::lock_guard lock(mutex_);
  paused_request_sink_ = std::move(sink);
}

void Page::on_event(const std::string& method, const json& params) {
  if (method == "Fetch.requestPaused") {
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
      if (frame.contains("parentId")) return;
      main_frame_id_ = text_member(frame, "id");
      url_ = text_member(frame, "url") + text_member(frame, "urlFragment");
    } else if (method == "Page.navigatedWithinDocument") {
      if (text_member(params, "frameId") != main_frame_id_) return;
      url_ = text_member(params, "url");
    } else if (method == "Page.lifecycleEvent") {
      if (text_member(params, "name") != "load" || text_member(params, "frameId") != main_frame_id_)
        return;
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
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->set(true);
}

}  // namespace kel::browser::devtools
