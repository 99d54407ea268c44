// perceive: the perception of a saved accessibility snapshot, without a
// browser.
//
//   perceive <nodes.json> [URL]
//
// Reads the node list that `browser_probe <url> snapshot` prints (a JSON
// array of {"id", "role", "name", "value", "children", "bounds", and
// optionally "focused" and "disabled"}), runs the perception on it and
// prints the perception as one JSON line (elements, text blocks, signals and
// fingerprint; the perception id and capture time are left out, as they
// change on every run), then the observation summary.
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/perception/pipeline.h"
#include "browser/perception/render_observation.h"

namespace {

using namespace kel::browser;
using nlohmann::json;

std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AccessibilityNode node_of(const json& item) {
  AccessibilityNode node;
  node.id = item.value("id", "");
  node.role = item.value("role", "");
  node.name = optional_text(item, "name");
  node.value = optional_text(item, "value");
  node.children = item.value("children", std::vector<std::string>{});
  const json bounds = item.value("bounds", json::object());
  node.bounds = {bounds.value("x", 0.0), bounds.value("y", 0.0), bounds.value("width", 0.0),
                 bounds.value("height", 0.0)};
  node.focused = item.value("focused", false);
  node.disabled = item.value("disabled", false);
  return node;
}

json bounds_json(const Bounds& b) {
  return {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

// Confidences are 32-bit floats; four decimals show them without noise.
double shown(float confidence) {
  return std::round(static_cast<double>(confidence) * 1e4) / 1e4;
}

json perception_json(const PagePerception& perception) {
  json elements = json::array();
  for (const PageElement& e : perception.elements) {
    json out = {{"id", e.id},
                {"node_id", e.node_id.value_or("")},
                {"kind", element_kind_name(e.kind)},
                {"bounds", bounds_json(e.bounds)},
                {"confidence", shown(e.confidence)},
                {"enabled", e.enabled},
                {"focused", e.focused}};
    if (e.name) out["name"] = *e.name;
    if (e.value) out["value"] = *e.value;
    elements.push_back(std::move(out));
  }
  json blocks = json::array();
  for (const TextBlock& block : perception.text_blocks)
    blocks.push_back({{"text", block.text}, {"bounds", bounds_json(block.bounds)}});
  const PageSignals& s = perception.signals;
  json signals = {{"modal", s.modal},
                  {"cookie_banner", s.cookie_banner},
                  {"error", s.error},
                  {"loading", s.loading},
                  {"page_type", s.page_type ? json(*s.page_type) : json(nullptr)}};
  return {{"url", perception.url},
          {"elements", std::move(elements)},
          {"text_blocks", std::move(blocks)},
          {"signals", std::move(signals)},
          {"fingerprint", perception.fingerprint}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: perceive <nodes.json> [URL]\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  const json parsed = json::parse(text.str(), nullptr, false);
  if (!parsed.is_array()) {
    std::cerr << argv[1] << ": expected a JSON array of snapshot nodes\n";
    return 1;
  }
  std::vector<AccessibilityNode> nodes;
  for (const json& item : parsed)
    if (item.is_object()) nodes.push_back(node_of(item));
  const std::string url = argc == 3 ? argv[2] : "";
  auto perception = perceive_page(PerceptionPipeline{}, "", nodes, url, Viewport{1.0, 1280, 720});
  if (!perception) {
    std::cerr << perception.error().display() << "\n";
    return 1;
  }
  std::cout << perception_json(*perception).dump() << "\n" << render_observation(*perception);
  return 0;
}
