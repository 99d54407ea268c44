// Page: one attached page target of the browser.
//
// Commands go to the page's flattened target session. The page follows its
// main frame from the events it receives: the URL (a navigation or a move
// within the document) and the loader whose load event has fired, so that a
// caller can wait for a navigation to finish. Evaluations run in the main
// frame's default execution context and return their value by value.
// Thread safety: shared by reference; usable from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/devtools/connection.h"
#include "core/async/async.h"
#include "core/result.h"

namespace kel::browser::devtools {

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
  // attaching).
  async::Task<Status> start();
  async::Task<Result<nlohmann::json>> send(std::string method, nlohmann::json params = {});
  // The "result" object of Runtime.evaluate (with its "value" when the
  // expression gave one); a thrown exception is an error.
  async::Task<Result<nlohmann::json>> evaluate(std::string expression);
  // The main frame's URL as last reported by the browser, when known.
  std::optional<std::string> url() const;
  // Waits until the document of `loader_id` fired its load event, for at
  // most the navigation time-out.
  async::Task<Status> wait_for_load(std::string loader_id);
  // Receives the "params" of every Fetch.requestPaused event while set (on
  // the connection's reading task: it must not block); an empty function
  // stops the delivery.
  void set_paused_request_sink(std::function<void(const nlohmann::json&)> sink);

 private:
  void on_event(const std::string& method, const nlohmann::json& params);
  void wake_waiters();

  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::chrono::milliseconds navigation_timeout_;

  mutable std::mutex mutex_;
  std::string main_frame_id_;
  std::optional<std::string> url_;
  std::vector<std::string> loaded_loaders_;  // main-frame loads, most recent last
  std::vector<std::shared_ptr<async::detail::OneShot<bool>>> waiters_;
  std::function<void(const nlohmann::json&)> paused_request_sink_;
};

}  // namespace kel::browser::devtools
