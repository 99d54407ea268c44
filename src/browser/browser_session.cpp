/*
 * Carries out one browse operation at a time: `run_browse_step` dispatches on the operation's type
 * to a `run_op` overload, which awaits the session's backend and returns a JSON object or the
 * first error's text. Observe stores its perception in the session, and click and type turn an
 * element id into a node id through it before acting. The session's `closed` flag is shared by
 * `close_browser_session` and the destructor, so an explicit close is not repeated on release.
 */
#include "browser/browser_session.h"

#include "browser/perception/render_observation.h"
#include "core/unicode.h"

namespace kel::browser {

namespace {

using formats::BrowseOp;
using Data = Result<json::Value, std::string>;

// The cast fixes the number type, so the same JSON constructor is chosen whatever type std::size_t
// is on the platform.
json::Value count_value(std::size_t n) {
  return json::Value(static_cast<std::uint64_t>(n));
}

// Stores zero and above as unsigned and the rest as signed: 300 becomes an unsigned number, -300 a
// signed one.
json::Value integer_value(std::int64_t n) {
  return n >= 0 ? json::Value(static_cast<std::uint64_t>(n)) : json::Value(n);
}

// Pairs come out in key order. Map keys are const and have to be copied; the values are moved.
TextPairs pairs_of(std::map<std::string, std::string> entries) {
  TextPairs pairs;
  pairs.reserve(entries.size());
  for (auto& [key, value] : entries) pairs.emplace_back(key, std::move(value));
  return pairs;
}

// Reports the URL as requested, not the one a redirect led to. It is passed without a move because
// the data object still needs it.
async::Task<Data> run_op(BrowserSession& session, formats::NavigateOp op) {
  if (auto done = co_await session.backend->navigate(op.url); !done)
    co_return Err(done.error().display());
  co_return json::Value{{"url", op.url}};
}

// The tree, URL and screenshot must succeed, while a failed title becomes an empty string. An
// error on the way returns before the store below, so the previous observation and its element ids
// stay in use.
async::Task<Data> run_op(BrowserSession& session, formats::ObserveOp) {
  BrowserBackend& backend = *session.backend;
  auto nodes = co_await backend.get_accessibility_tree();
  if (!nodes) co_return Err(nodes.error().display());
  auto url = backend.get_url();
  if (!url) co_return Err(url.error().display());
  auto title = co_await backend.get_title();
  auto image = co_await backend.screenshot();
  if (!image) co_return Err(image.error().display());
  const Viewport viewport{1.0, backend.viewport_width(), backend.viewport_height()};
  auto perception = perceive_page(session.perception, *image, *nodes, *url, viewport);
  if (!perception) co_return Err(perception.error().display());
  // Built before the perception is moved into the session, since the count and summary read from
  // it.
  json::Value data = {{"element_count", count_value(perception->elements.size())},
                      {"summary", render_observation(*perception)},
                      {"title", title ? *title : std::string()},
                      {"url", *url}};
  {
    auto guard = co_await session.last_observation_lock.lock();
    session.last_observation = std::move(*perception);
  }
  co_return data;
}

// Both ids are reported, so a caller can see what was acted on; they are equal when resolution
// passed the id through.
json::Value element_data(const std::string& element_id, const std::string& resolved) {
  return {{"element_id", element_id}, {"resolved_to", resolved}};
}

async::Task<Data> run_op(BrowserSession& session, formats::ClickOp op) {
  // Resolution returns its own copy of the id, so an observe that finishes before the click cannot
  // change the target.
  std::string resolved = co_await resolve_element_id(session, op.element_id);
  if (auto done = co_await session.backend->click(resolved); !done)
    co_return Err(done.error().display());
  co_return element_data(op.element_id, resolved);
}

// Resolves the id as click does. The text is moved away and left out of the data object.
async::Task<Data> run_op(BrowserSession& session, formats::TypeOp op) {
  std::string resolved = co_await resolve_element_id(session, op.element_id);
  if (auto done = co_await session.backend->type_text(resolved, std::move(op.text)); !done)
    co_return Err(done.error().display());
  co_return element_data(op.element_id, resolved);
}

async::Task<Data> run_op(BrowserSession& session, formats::ScrollOp op) {
  if (auto done = co_await session.backend->scroll(op.delta_y); !done)
    co_return Err(done.error().display());
  co_return json::Value{{"delta_y", integer_value(op.delta_y)}};
}

async::Task<Data> run_op(BrowserSession& session, formats::KeypressOp op) {
  std::vector<KeyModifier> held;
  // Unknown names are skipped without an error: "ctrl" and "hyper" hold Control alone, while the
  // data object lists both as given.
  for (const std::string& name : op.modifiers)
    if (auto modifier = parse_key_modifier(name)) held.push_back(*modifier);
  if (auto done = co_await session.backend->press_key(op.key, std::move(held)); !done)
    co_return Err(done.error().display());
  co_return json::Value{{"key", op.key}, {"modifiers", op.modifiers}};
}

// An unknown condition fails before the backend is asked. Running out of time is reported as
// `success` false when the backend answers false, not as an error.
async::Task<Data> run_op(BrowserSession& session, formats::WaitOp op) {
  auto condition = parse_wait_condition(op.condition);
  if (!condition) co_return Err("unknown wait condition: " + op.condition);
  auto met = co_await session.backend->wait_for(*condition, op.timeout_ms);
  if (!met) co_return Err(met.error().display());
  co_return json::Value{{"condition", op.condition}, {"success", *met}};
}

async::Task<Data> run_op(BrowserSession& session, formats::SetCookiesOp op) {
  // Counted first, because the move below leaves the container's size unspecified.
  const std::size_t count = op.cookies.size();
  if (auto done = co_await session.backend->set_cookies(std::move(op.cookies)); !done)
    co_return Err(done.error().display());
  co_return json::Value{{"cookies_set", count_value(count)}};
}

async::Task<Data> run_op(BrowserSession& session, formats::SetExtraHeadersOp op) {
  const std::size_t count = op.headers.size();
  if (auto done = co_await session.backend->set_extra_headers(pairs_of(std::move(op.headers)));
      !done)
    co_return Err(done.error().display());
  co_return json::Value{{"headers_set", count_value(count)}};
}

async::Task<Data> run_op(BrowserSession& session, formats::SetLocalStorageOp op) {
  const std::size_t count = op.items.size();
  if (auto done =
          co_await session.backend->set_local_storage(op.origin, pairs_of(std::move(op.items)));
      !done)
    co_return Err(done.error().display());
  co_return json::Value{{"items_set", count_value(count)}, {"origin", op.origin}};
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal and
// does not throw.
bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

BrowserSession::BrowserSession(std::shared_ptr<BrowserBackend> backend)
    : backend(std::move(backend)) {}

BrowserSession::~BrowserSession() {
  if (closed.load() || !backend || !async::detail::thread_is_driving()) return;
  // The backend comes in as a parameter, not a capture: parameters are kept in the coroutine's
  // frame, whereas captures would die with this lambda when the destructor returns, before the
  // spawned task is done.
  auto closing = [](std::shared_ptr<BrowserBackend> backend) -> async::Task<void> {
    co_await backend->close();
  };
  (void)async::spawn(closing(backend));
}

async::Task<BrowseStepOutcome> run_browse_step(BrowserSession& session, BrowseOp op) {
  BrowseStepOutcome step{std::string(formats::browse_op_name(op)), json::Value()};
  // `op` lives in this coroutine's frame, so the reference given to the visitor stays valid until
  // the move. An operation type without a `run_op` overload does not compile.
  step.outcome =
      co_await std::visit([&](auto& held) { return run_op(session, std::move(held)); }, op);
  co_return step;
}

async::Task<std::string> resolve_element_id(BrowserSession& session, std::string element_id) {
  auto guard = co_await session.last_observation_lock.lock();
  if (session.last_observation) {
    const PageElement* element = find_element_by_id(*session.last_observation, element_id);
    // Copied while the lock is still held, as a later observe replaces the element. An element
    // without a node id falls through to the id as given.
    if (element && element->node_id) co_return *element->node_id;
  }
  co_return element_id;
}

std::optional<WaitCondition> parse_wait_condition(std::string_view condition) {
  using Kind = WaitCondition::Kind;
  constexpr std::string_view kByName = "element_with_name:";
  constexpr std::string_view kByText = "a11y_contains_text:";
  if (condition == "page_loaded") return WaitCondition{Kind::page_loaded, {}};
  if (condition == "url_changed") return WaitCondition{Kind::url_changed, {}};
  // The rest is taken as it stands, later colons and blanks included: "element_with_name:Save:
  // all" looks for "Save: all".
  if (has_prefix(condition, kByName))
    return WaitCondition{Kind::element_with_name, std::string(condition.substr(kByName.size()))};
  if (has_prefix(condition, kByText))
    return WaitCondition{Kind::a11y_contains_text, std::string(condition.substr(kByText.size()))};
  return std::nullopt;
}

std::optional<KeyModifier> parse_key_modifier(std::string_view name) {
  const std::string lowered = core::to_lower_case(name);
  if (lowered == "shift") return KeyModifier::Shift;
  if (lowered == "ctrl" || lowered == "control") return KeyModifier::Control;
  if (lowered == "alt") return KeyModifier::Alt;
  if (lowered == "meta" || lowered == "cmd" || lowered == "command") return KeyModifier::Meta;
  return std::nullopt;
}

async::Task<void> close_browser_session(BrowserSession& session) {
  // The exchange lets one caller through and also tells the destructor to do nothing. Later
  // callers return at once, possibly before the backend has finished closing.
  if (session.closed.exchange(true)) co_return;
  co_await session.backend->close();
}

}  // namespace kel::browser
