// BrowserSession: the browser a KelRuntime keeps between browse scripts,
// and `run_browse_step`, which carries out one browse operation on it.
//
// A step calls the backend's page operations one after another and reports
// either a small data object (keys sorted) or an error text; it never
// throws. Only observe writes `last_observation`, and only element-id
// resolution reads it; its lock is never held across a page operation, so
// steps of scripts running at once may interleave but never deadlock.
// Element ids (el_N) refer to the most recent successful observe; any
// other id (such as an accessibility node id ax_N) passes through unchanged.
//
// Releasing a session that was not closed closes its backend on the task
// runtime when the releasing thread drives one, and otherwise simply drops
// the backend, whose last reference ends the browser.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/browser_backend.h"
#include "browser/perception/pipeline.h"
#include "core/async/async.h"
#include "core/json/value.h"
#include "formats/browse_script.h"

namespace kel::browser {

struct BrowserSession {
  explicit BrowserSession(std::shared_ptr<BrowserBackend> backend);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  std::shared_ptr<BrowserBackend> backend;
  PerceptionPipeline perception{1.0};
  async::Mutex last_observation_lock;
  std::optional<PagePerception> last_observation;  // guarded by last_observation_lock
  std::atomic<bool> closed{false};
};

// The outcome of one step: the operation's name, and its data object or
// its error text.
struct BrowseStepOutcome {
  std::string op;
  Result<json::Value, std::string> outcome;
};

async::Task<BrowseStepOutcome> run_browse_step(BrowserSession& session, formats::BrowseOp op);

// The node id of the last observation's element `element_id`, else the id
// unchanged.
async::Task<std::string> resolve_element_id(BrowserSession& session, std::string element_id);

// "page_loaded", "url_changed", "element_with_name:<name>",
// "a11y_contains_text:<text>", exactly; none for anything else.
std::optional<WaitCondition> parse_wait_condition(std::string_view condition);

// shift; ctrl or control; alt; meta, cmd or command, after lower-casing.
std::optional<KeyModifier> parse_key_modifier(std::string_view name);

// Closes the session once: of concurrent calls only the first closes the
// backend.
async::Task<void> close_browser_session(BrowserSession& session);

}  // namespace kel::browser
