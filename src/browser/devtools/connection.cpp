/*
 * Sends commands as NUL-terminated JSON and pairs the browser's replies with them by id.
 * send_within records a waiter in pending_, writes the frame and awaits the waiter; a task that
 * keeps calling EventStream::next feeds frames to dispatch, which completes the waiter or hands an
 * event to its session's sink. shut and end_session fail waiters in bulk and leave a reason that
 * later commands meet first. mutex_ guards this bookkeeping and is not held across an await, while
 * the async write_lock_ covers the pipe.
 */
#include "browser/devtools/connection.h"

#include <array>
#include <vector>

namespace kel::browser::devtools {

using nlohmann::json;

namespace {

// An error of {"message": "no such node"} for DOM.resolveNode gives "DOM.resolveNode: no such
// node"; an error that is no object, or whose message is no string, gives "unknown error" after
// the method.
std::string error_reply_text(const std::string& method, const json& error) {
  std::string message = "unknown error";
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) message = it->get<std::string>();
  }
  return method + ": " + message;
}

// Awaits one reply; a task of its own so that `timeout` can abandon it.
async::Task<Result<json>> await_reply(std::shared_ptr<async::detail::OneShot<Result<json>>> w) {
  co_return co_await w->wait();
}

}  // namespace

Connection::Connection(process::PipeWriter commands, std::chrono::milliseconds reply_timeout)
    : reply_timeout_(reply_timeout), commands_(std::move(commands)) {}

async::Task<Result<json>> Connection::send(std::string method, json params,
                                           std::string session_id) {
  return send_within(reply_timeout_, std::move(method), std::move(params), std::move(session_id));
}

async::Task<Result<json>> Connection::send_within(std::chrono::milliseconds limit,
                                                  std::string method, json params,
                                                  std::string session_id) {
  auto waiter = std::make_shared<Waiter>();
  std::uint64_t id = 0;
  {
    // The refusal checks and the new entry share one lock, so a concurrent shut or end_session
    // either finds the entry and fails it, or has left a reason seen here. The entry must exist
    // before the write, because the reply can be dispatched before write_all returns.
    std::lock_guard lock(mutex_);
    if (shut_reason_) co_return Err(*shut_reason_);
    if (auto ended = ended_sessions_.find(session_id); ended != ended_sessions_.end())
      co_return Err(ended->second);
    id = next_id_++;
    pending_.emplace(id, Pending{method, session_id, waiter});
  }
  if (params.is_null()) params = json::object();
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string frame = message.dump();
  // The dumped JSON escapes control characters, so the only NUL byte in the frame is this
  // terminator.
  frame.push_back('\0');
  Status written;
  {
    // Held for the whole frame, since write_all may suspend and another command's bytes would
    // otherwise land in the middle.
    auto guard = co_await write_lock_.lock();
    written = co_await commands_.write_all(frame);
  }
  if (!written) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    co_return Err("cannot write " + method + " to the browser: " + written.error());
  }
  auto reply = co_await async::timeout(limit, await_reply(waiter));
  if (reply.ok()) co_return std::move(*reply);
  std::lock_guard lock(mutex_);
  // With the entry gone, dispatch finds no command for a reply that comes later and drops it.
  pending_.erase(id);
  co_return Err(method + ": no reply within " + std::to_string(limit.count()) + " ms");
}

void Connection::end_session(const std::string& session_id, const std::string& reason) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    // emplace keeps the first reason when a session is ended twice. The waiters are collected
    // under the lock and completed after it is released, so a resumed command can take mutex_
    // again.
    ended_sessions_.emplace(session_id, reason);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.session_id != session_id) {
        ++it;
        continue;
      }
      waiting.push_back(std::move(it->second.waiter));
      it = pending_.erase(it);
    }
  }
  for (auto& waiter : waiting) waiter->set(Err(reason));
}

void Connection::subscribe(const std::string& session_id, EventSink sink) {
  std::lock_guard lock(mutex_);
  ended_sessions_.erase(session_id);  // attached afresh
  sinks_[session_id] = std::move(sink);
}

void Connection::unsubscribe(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  sinks_.erase(session_id);
}

void Connection::dispatch(std::string_view frame) {
  json message = json::parse(frame, nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  // The parser stores non-negative integers as unsigned, so a negative or textual id is not taken
  // for a reply and the frame goes on to the event path.
  if (id != message.end() && id->is_number_unsigned()) {
    Pending pending;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id->get<std::uint64_t>());
      if (it == pending_.end()) return;  // late reply of an abandoned command
      pending = std::move(it->second);
      pending_.erase(it);
    }
    auto error = message.find("error");
    if (error != message.end()) {
      pending.waiter->set(Err(error_reply_text(pending.method, *error)));
      return;
    }
    auto result = message.find("result");
    // A reply with neither "error" nor "result" counts as success with an empty object.
    pending.waiter->set(result != message.end() ? std::move(*result) : json::object());
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  auto session_id = message.find("sessionId");
  if (session_id != message.end() && !session_id->is_string()) return;  // names no session
  const std::string session = session_id != message.end() ? session_id->get<std::string>() : "";
  // The sink is copied out and runs without mutex_, so it may call back into the connection; a
  // copy taken just before unsubscribe can still run once after it.
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session);
    if (it == sinks_.end()) return;
    sink = it->second;
  }
  auto params = message.find("params");
  sink(method->get<std::string>(), params != message.end() ? *params : json::object());
}

void Connection::shut(const std::string& reason) {
  std::map<std::uint64_t, Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (!shut_reason_) shut_reason_ = reason;
    pending.swap(pending_);
  }
  for (auto& [id, entry] : pending) entry.waiter->set(Err(reason));
}

bool Connection::is_shut() const {
  std::lock_guard lock(mutex_);
  return shut_reason_.has_value();
}

std::optional<std::string> Connection::shut_reason() const {
  std::lock_guard lock(mutex_);
  return shut_reason_;
}

async::Task<bool> EventStream::next() {
  std::array<char, 1 << 16> chunk;
  for (;;) {
    // One read can bring several frames, so buffered ones go first, one a call, and the pipe is
    // read only when no whole frame is left.
    if (auto frame = frames_.next()) {
      connection_->dispatch(*frame);
      co_return true;
    }
    auto got = co_await replies_.read_some(chunk);
    if (!got) {
      connection_->shut("the DevTools pipe failed: " + got.error());
      co_return false;
    }
    if (*got == 0) {
      connection_->shut("the browser closed the DevTools pipe");
      co_return false;
    }
    frames_.append(std::string_view(chunk.data(), *got));
  }
}

}  // namespace kel::browser::devtools
