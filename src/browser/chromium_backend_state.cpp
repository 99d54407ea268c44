// Cookies, extra request headers and local storage of the page.
//
// The page's URL for these checks is the client's live main-frame URL, not
// the backend's cached one: after a click that followed a link the cache
// still names the old page, and session state meant for one site must never
// land in another's. Values (cookie values, header values, stored items)
// are sent only inside protocol commands, which are never traced, and never
// enter an error text.
#include <string_view>

#include "browser/chromium_backend.h"
#include "browser/chromium_backend_state.h"
#include "core/text_match.h"

namespace kel::browser {

using nlohmann::json;

namespace {

// An empty document that asks for no icon: what `prime_local_storage`
// answers for the origin's page, base64 of
// <!doctype html><link rel="icon" href="data:,">
constexpr const char* kPrimingPageBase64 =
    "PCFkb2N0eXBlIGh0bWw+PGxpbmsgcmVsPSJpY29uIiBocmVmPSJkYXRhOiwiPg==";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The live URL of the page: the client's main-frame URL, else the cache.
std::string live_url(devtools::Page& page, ChromiumBackend& backend) {
  if (auto url = page.url()) return *url;
  auto cached = backend.get_url();
  return cached ? *cached : std::string();
}

json protocol_cookie(const formats::CookieParam& cookie) {
  json out = {{"name", cookie.name},
              {"value", cookie.value},
              {"domain", cookie.domain},
              {"path", cookie.path}};
  if (cookie.secure) out["secure"] = true;
  if (cookie.http_only) out["httpOnly"] = true;
  return out;
}

// Sets the "url" of the cookie from the page's URL, or says why the page
// can have no cookie. The blank page of a fresh session sends the cookie by
// domain and path alone, so that stored cookies restore before a navigate.
Result<void> attach_page_url(const std::optional<std::string>& url, json& cookie) {
  if (!url) return Err(std::string("Page url not found"));
  if (starts_with(*url, "data:")) return Err(std::string("Data URL page can not have cookie"));
  if (*url == "about:blank") return {};
  if (starts_with(*url, "http")) {
    cookie["url"] = *url;
    return {};
  }
  return {};
}

async::Task<Result<void>> set_one_cookie(devtools::Page& page, json cookie) {
  json remove = {{"name", cookie["name"]}, {"domain", cookie["domain"]}, {"path", cookie["path"]}};
  if (cookie.contains("url")) remove["url"] = cookie["url"];
  if (auto removed = co_await page.send("Network.deleteCookies", std::move(remove)); !removed)
    co_return Err(removed.error());
  json params = {{"cookies", json::array({std::move(cookie)})}};
  if (auto set = co_await page.send("Network.setCookies", std::move(params)); !set)
    co_return Err(set.error());
  co_return Result<void>{};
}

async::Task<BrowserResult<void>> write_items(devtools::Page& page, const TextPairs& items) {
  for (const auto& [key, value] : items) {
    json params = {{"expression", "localStorage.setItem(" + json_string_literal(key) + ", " +
                                      json_string_literal(value) + ")"},
                   {"awaitPromise", true},
                   {"returnByValue", true}};
    auto reply = co_await page.send("Runtime.evaluate", std::move(params));
    std::string failure;
    if (!reply) {
      failure = reply.error();
    } else if (auto thrown = reply->find("exceptionDetails"); thrown != reply->end()) {
      const json exception = thrown->value("exception", json::object());
      failure = exception.value("description", thrown->value("text", std::string("exception")));
    }
    if (!failure.empty())
      co_return Err(BrowserError::platform_internal("localStorage.setItem failed: " + failure));
  }
  co_return BrowserResult<void>{};
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(marker + 3);
  return std::string(url.substr(0, marker + 3)) + std::string(rest.substr(0, rest.find('/')));
}

std::string json_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

async::Task<BrowserResult<void>> ChromiumBackend::set_cookies(
    std::vector<formats::CookieParam> cookies) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  for (const formats::CookieParam& cookie : cookies) {
    json sent = protocol_cookie(cookie);
    auto done = attach_page_url((*page)->url(), sent);
    if (done) done = co_await set_one_cookie(**page, std::move(sent));
    if (!done) co_return Err(BrowserError::platform_internal("set_cookie failed: " + done.error()));
  }
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::set_extra_headers(TextPairs headers) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  json object = json::object();
  for (auto& [name, value] : headers) {
    // A line break would split the request; the error shows no value.
    if (core::has_line_break_or_nul(name) || core::has_line_break_or_nul(value))
      co_return Err(BrowserError::platform_internal(
          "set_extra_headers failed: header names and values may not hold CR, LF or NUL"));
    object[name] = value;
  }
  if (auto enabled = co_await (*page)->send("Network.enable"); !enabled)
    co_return Err(BrowserError::platform_internal("network enable failed: " + enabled.error()));
  json params = {{"headers", std::move(object)}};
  if (auto set = co_await (*page)->send("Network.setExtraHTTPHeaders", std::move(params)); !set)
    co_return Err(BrowserError::platform_internal("set_extra_headers failed: " + set.error()));
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::set_local_storage(std::string origin,
                                                                    TextPairs items) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  const std::string url = live_url(**page, *this);
  const auto wanted = url_origin(origin);
  if (url.empty() || starts_with(url, "about:")) {
    // The blank page has no storage of its own; an http(s) origin is
    // written from a stand-in document of that origin instead.
    if (wanted && (starts_with(*wanted, "http://") || starts_with(*wanted, "https://")))
      co_return co_await prime_local_storage(*page, *wanted, items);
    co_return co_await write_items(**page, items);
  }
  const auto current = url_origin(url);
  if (!current || !wanted || *current != *wanted)
    co_return Err(BrowserError::platform_internal(
        "set_local_storage: page must be at origin '" + origin + "' first (currently '" + url +
        "'). Add a `navigate` op before set_local_storage, or call set_local_storage before any "
        "navigate (pre-page state)."));
  co_return co_await write_items(**page, items);
}

// Intercepts every request to the origin and answers it with an empty page
// (so the site sees nothing), opens the origin's root there, writes the
// items, and returns to the blank page. The interception and the stand-in
// document end on every path out.
async::Task<BrowserResult<void>> ChromiumBackend::prime_local_storage(
    std::shared_ptr<devtools::Page> page, std::string origin, const TextPairs& items) {
  json pattern = {{"urlPattern", origin + "/*"}, {"requestStage", "Request"}};
  json enable = {{"patterns", json::array({std::move(pattern)})}};
  if (auto enabled = co_await page->send("Fetch.enable", std::move(enable)); !enabled)
    co_return Err(
        BrowserError::platform_internal("localStorage.setItem failed: " + enabled.error()));
  std::weak_ptr<devtools::Page> weak = page;
  page->set_paused_request_sink([weak](const json& paused) {
    auto target = weak.lock();
    if (!target) return;
    json answer = {
        {"requestId", paused.value("requestId", std::string())},
        {"responseCode", 200},
        {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
        {"body", kPrimingPageBase64}};
    (void)async::spawn(target->send("Fetch.fulfillRequest", std::move(answer)));
  });
  BrowserResult<void> written = co_await load_document(*page, origin + "/");
  if (written) written = co_await write_items(*page, items);
  page->set_paused_request_sink({});
  (void)co_await page->send("Fetch.disable");
  (void)co_await load_document(*page, "about:blank");
  co_return written;
}

}  // namespace kel::browser
