// Page capture of ChromiumBackend: the screenshot and the accessibility
// snapshot with each kept node's content box.
#include <mutex>

#include "browser/ax_snapshot.h"
#include "browser/base64.h"
#include "browser/chromium_backend.h"
#include "core/async/join.h"

namespace kel::browser {

using nlohmann::json;

namespace {

// Box-model requests in flight at once: the round trips overlap, the
// browser is never flooded, and the results are those of one at a time.
constexpr std::size_t kBoxModelWindow = 32;

// Holds its own reference to the page for as long as the request is suspended. A failed reply
// gives empty Bounds instead of an error, so one node without a box does not fail the whole
// snapshot.
async::Task<Bounds> measure(std::shared_ptr<devtools::Page> page, std::int64_t dom_node) {
  json params = {{"backendNodeId", dom_node}};
  auto reply = co_await page->send("DOM.getBoxModel", std::move(params));
  co_return reply ? content_bounds(*reply) : Bounds{};
}

async::Task<void> measure_all(const std::shared_ptr<devtools::Page>& page,
                              std::vector<SnapshotEntry>& entries) {
  // Indexes into entries of the nodes that have a DOM node; the others keep the bounds they came
  // with.
  std::vector<std::size_t> measured;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].dom_node_id) measured.push_back(i);
  // With 70 measured nodes the windows are [0, 32), [32, 64) and [64, 70); each is awaited whole
  // before the next starts.
  for (std::size_t from = 0; from < measured.size(); from += kBoxModelWindow) {
    const std::size_t to = std::min(measured.size(), from + kBoxModelWindow);
    std::vector<async::Task<Bounds>> window;
    for (std::size_t k = from; k < to; ++k)
      window.push_back(measure(page, *entries[measured[k]].dom_node_id));
    // Results are matched to nodes by position: in the window from 32, bounds[3] belongs to
    // entries[measured[35]].
    std::vector<Bounds> bounds = co_await async::join_all(std::move(window));
    for (std::size_t k = from; k < to; ++k) entries[measured[k]].node.bounds = bounds[k - from];
  }
}

}  // namespace

async::Task<BrowserResult<std::string>> ChromiumBackend::screenshot() {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  auto connection = (*page)->connection();
  json target = {{"targetId", (*page)->target_id()}};
  auto activated = co_await connection->send("Target.activateTarget", std::move(target));
  if (!activated) co_return Err(BrowserError::screenshot_failed(activated.error()));
  json format = {{"format", "png"}};
  auto shot = co_await (*page)->send("Page.captureScreenshot", std::move(format));
  if (!shot) co_return Err(BrowserError::screenshot_failed(shot.error()));
  // On a reply that is not a JSON object find gives end(), so that case ends in the same error.
  auto data = shot->find("data");
  if (data == shot->end() || !data->is_string())
    co_return Err(BrowserError::screenshot_failed("the reply carries no image data"));
  auto png = decode_base64(data->get_ref<const std::string&>());
  if (!png) co_return Err(BrowserError::screenshot_failed(png.error()));
  co_return std::move(*png);
}

// The cached ids and document are replaced only at the very end, so a capture that fails on the
// way leaves those of the previous one usable.
async::Task<BrowserResult<std::vector<AccessibilityNode>>>
ChromiumBackend::get_accessibility_tree() {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  // Marked first: a document committed while the tree is read makes the
  // node ids fail, never act on it.
  auto document = co_await (*page)->current_document();
  if (!document) co_return Err(BrowserError::accessibility_tree_failed(document.error()));
  auto tree = co_await (*page)->send("Accessibility.getFullAXTree");
  if (!tree) co_return Err(BrowserError::accessibility_tree_failed(tree.error()));
  auto nodes = tree->find("nodes");
  if (nodes == tree->end() || !nodes->is_array())
    co_return Err(BrowserError::accessibility_tree_failed("the reply carries no nodes"));
  co_await refresh_url_cache();
  std::vector<SnapshotEntry> entries = read_snapshot(*nodes);
  co_await measure_all(*page, entries);
  std::unordered_map<std::string, std::int64_t> cache;
  std::vector<AccessibilityNode> snapshot;
  snapshot.reserve(entries.size());
  for (SnapshotEntry& entry : entries) {
    // The id has to be read before the next line moves the node away. A node without a DOM node is
    // still returned but not cached, so a later click on it reports element_not_found.
    if (entry.dom_node_id) cache.emplace(entry.node.id, *entry.dom_node_id);
    snapshot.push_back(std::move(entry.node));
  }
  {
    // Both members change under one exclusive lock because backend_node_for reads them together;
    // otherwise it could pair a new node with the old document. Nothing is awaited while the lock
    // is held.
    std::unique_lock lock(cache_lock_);
    ax_node_cache_.swap(cache);
    captured_document_ = std::move(*document);
  }
  co_return snapshot;
}

}  // namespace kel::browser
