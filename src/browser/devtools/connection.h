// Connection: the DevTools protocol over the browser's pipe.
//
// Commands go out on the command pipe as one JSON object plus NUL, each with
// a fresh id and, for a page, the "sessionId" of its flattened target
// session. Replies are matched to their command by id; events are routed to
// the subscriber of their "sessionId". `send` awaits the reply for at most
// the reply time-out; a command still unanswered then fails and its late
// reply is dropped. When the reply stream ends, every waiting command and
// every later one fails with the reason; `end_session` does the same for
// the commands of one target session.
//
// `EventStream` is the reading side: the browser's replies and events only
// make progress while a task awaits `next` (`devtools_handler_task` does
// this for a launched browser). Parameters and replies are never traced, so
// typed text and page content stay out of logs.
// Thread safety: `Connection` may be used from any task; an `EventStream`
// by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/devtools/frame_buffer.h"
#include "core/async/async.h"
#include "core/process/pipe_stream.h"
#include "core/result.h"

namespace kel::browser::devtools {

// Receives the events of one session: method and "params".
using EventSink = std::function<void(const std::string& method, const nlohmann::json& params)>;

class Connection {
 public:
  Connection(process::PipeWriter commands, std::chrono::milliseconds reply_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `method` with `params` (an object) and yields the reply's
  // "result". An empty `session_id` addresses the browser itself. Errors:
  // "<method>: <message of the error reply>", a time-out, a closed pipe.
  async::Task<Result<nlohmann::json>> send(std::string method, nlohmann::json params,
                                           std::string session_id = {});
  // As `send`, with its own limit instead of the reply time-out.
  async::Task<Result<nlohmann::json>> send_within(std::chrono::milliseconds limit,
                                                  std::string method, nlohmann::json params,
                                                  std::string session_id = {});

  // Ends one target session: its waiting commands and every later one fail
  // at once with `reason` (a crashed or detached page).
  void end_session(const std::string& session_id, const std::string& reason);

  // Routes the events of `session_id` to `sink`; a session that was ended
  // counts as attached afresh.
  void subscribe(const std::string& session_id, EventSink sink);
  void unsubscribe(const std::string& session_id);

  // Routes one frame of the reply stream; frames that are no JSON object
  // are skipped.
  void dispatch(std::string_view frame);
  // Ends the connection: waiting and later commands fail with `reason`.
  void shut(const std::string& reason);
  bool is_shut() const;
  // The reason the connection ended, none while it is open.
  std::optional<std::string> shut_reason() const;

 private:
  using Reply = Result<nlohmann::json>;
  using Waiter = async::detail::OneShot<Reply>;

  std::chrono::milliseconds reply_timeout_;
  async::Mutex write_lock_;
  process::PipeWriter commands_;  // guarded by write_lock_

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  struct Pending {
    std::string method;
    std::string session_id;
    std::shared_ptr<Waiter> waiter;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::string, EventSink> sinks_;
  std::map<std::string, std::string> ended_sessions_;  // session id -> reason
  std::optional<std::string> shut_reason_;
};

class EventStream {
 public:
  EventStream(std::shared_ptr<Connection> connection, process::PipeReader replies)
      : connection_(std::move(connection)), replies_(std::move(replies)) {}
  EventStream(EventStream&&) noexcept = default;

  // Reads until one frame was routed and yields true; yields false once the
  // browser closed its end or the pipe failed (the connection is then shut).
  async::Task<bool> next();

 private:
  std::shared_ptr<Connection> connection_;
  process::PipeReader replies_;
  FrameBuffer frames_;
};

}  // namespace kel::browser::devtools
