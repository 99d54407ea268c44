// Page: one attached page target of the browser.
//
// Commands go to the page's flattened target session. The page follows its
// main frame from the events it receives: the URL (a navigation or a move
// within the document), the loader whose load event has fired, so that a
// caller can wait for a navigation to finish, and the count of documents
// the main frame has committed (a move within the document is none; a
// document restored from the back-forward cache is one). Evaluations run in
// the main frame's default execution context and return their value by
// value.
//
// Hostile pages: JavaScript dialogs are answered as they open (alerts and
// leave-page prompts accepted, confirms and prompts dismissed), each traced
// as an event, so no dialog holds up a command. A page is lost when its
// renderer crashed, the browser detached it, it opened dialogs in a loop,
// or it left a command unanswered for the whole reply time-out and does not
// answer a short probe either: its waiting commands fail at once with the
// reason, later ones too, and its owner replaces it. While a command or a
// load wait is outstanding for a few seconds, a watch probes the page, and
// stops the running script (as a browser's "page unresponsive" prompt
// would) when the probe gets no answer either.
// Thread safety: shared by reference; usable from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/devtools/connection.h"
#include "core/async/async.h"
#include "core/result.h"

namespace kel::browser::devtools {

// Which document the main frame shows: the loader that made it (a new one
// for every document the frame loads; a document restored from the
// back-forward cache keeps its own) and the number of documents the page
// had seen the main frame commit. Two marks are equal only when no document
// was committed between them.
struct DocumentMark {
  std::string loader_id;
  std::uint64_t commits = 0;
  bool operator==(const DocumentMark&) const = default;
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id,
       std::chrono::milliseconds navigation_timeout);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const std::string& target_id() const { return target_id_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // Starts following events and reads the main frame (called once, after
  // attaching); each command is answered within 10 s or fails.
  async::Task<Status> start();
  // Sends a command to the page, for at most the reply time-out.
  async::Task<Result<nlohmann::json>> send(std::string method, nlohmann::json params = {});
  // As `send` for at most `limit` (and at most the reply time-out); running
  // out of it says nothing about the page (the caller's own deadline came).
  async::Task<Result<nlohmann::json>> send_within(std::chrono::milliseconds limit,
                                                  std::string method, nlohmann::json params = {});
  // The "result" object of Runtime.evaluate (with its "value" when the
  // expression gave one); a thrown exception is an error.
  async::Task<Result<nlohmann::json>> evaluate(std::string expression);
  async::Task<Result<nlohmann::json>> evaluate_within(std::chrono::milliseconds limit,
                                                      std::string expression);
  // Calls a function declaration ("function () {...}") with the DOM node of
  // `backend_node_id` as `this`, in the node's frame; its "result" as
  // `evaluate` gives it. The node's script object is released afterwards.
  async::Task<Result<nlohmann::json>> call_on_node(std::int64_t backend_node_id,
                                                   std::string function);
  // Stops the script running in the page when the page does not answer a
  // trivial evaluation within `limit` (a script that never yields would
  // otherwise also hold up the navigation away from it).
  async::Task<void> stop_script_unless_answering(std::chrono::milliseconds limit);
  // Why the page is lost, none while it is usable.
  std::optional<std::string> lost_reason() const;
  // Marks the page lost (the first reason stays).
  void mark_lost(const std::string& reason);
  // Whether the page was lost to a dialog the browser would not let us
  // answer (one opened as the page was being left): the navigation away
  // never reached its document and may be made again on a fresh page.
  bool lost_to_unanswerable_dialog() const;
  // The main frame's URL as last reported by the browser, when known.
  std::optional<std::string> url() const;
  // The main frame's document, asked of the page: the reply follows every
  // event the page sent before it, so the commits counted include each one
  // that the page had made when it answered.
  async::Task<Result<DocumentMark>> current_document();
  // Waits until the document of `loader_id` fired its load event, for at
  // most the navigation time-out.
  async::Task<Status> wait_for_load(std::string loader_id);
  // Receives the "params" of every Fetch.requestPaused event while set (on
  // the connection's reading task: it must not block); an empty function
  // stops the delivery.
  void set_paused_request_sink(std::function<void(const nlohmann::json&)> sink);

 private:
  // Marks an outstanding command or load wait for the stall watch.
  class BusyMark;
  friend class BusyMark;

  void on_event(const std::string& method, const nlohmann::json& params);
  void on_dialog(const nlohmann::json& params);
  void wake_waiters();
  // Whether the page answers a trivial evaluation within `limit`.
  async::Task<bool> answers(std::chrono::milliseconds limit);
  // Marks the page lost when it does not answer.
  async::Task<void> check_answers();
  void lose(const std::string& reason, bool to_unanswerable_dialog);
  // Answers a dialog; holds the connection, since the page may go first.
  static async::Task<void> answer_dialog(std::weak_ptr<Page> weak,
                                         std::shared_ptr<Connection> connection,
                                         std::string session_id, bool accept);
  // Dialogs opened within `window` (called with mutex_ held), and within
  // the stall limit (taking it).
  std::size_t dialogs_within(std::chrono::steady_clock::duration window) const;
  std::size_t recent_dialogs() const;
  // Whether a command or load wait has been outstanding for `limit`.
  bool busy_for(std::chrono::steady_clock::duration limit) const;
  static async::Task<void> watch_for_stalls(std::weak_ptr<Page> weak);
  async::Task<Result<nlohmann::json>> evaluation(std::optional<std::chrono::milliseconds> limit,
                                                 std::string expression);

  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::chrono::milliseconds navigation_timeout_;

  mutable std::mutex mutex_;
  std::string main_frame_id_;
  std::optional<std::string> url_;
  std::uint64_t main_frame_commits_ = 0;
  std::vector<std::string> loaded_loaders_;  // main-frame loads, most recent last
  std::vector<std::shared_ptr<async::detail::OneShot<bool>>> waiters_;
  std::function<void(const nlohmann::json&)> paused_request_sink_;
  std::optional<std::string> lost_reason_;
  bool lost_to_unanswerable_dialog_ = false;
  std::multiset<std::chrono::steady_clock::time_point> busy_since_;
  std::deque<std::chrono::steady_clock::time_point> recent_dialogs_;  // the last few seconds
};

}  // namespace kel::browser::devtools
