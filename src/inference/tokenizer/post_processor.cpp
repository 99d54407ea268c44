/*
 * Adds fixed special-token ids around an encoded sequence. from_json checks the configuration and
 * resolves special-token names to ids, so apply works on numbers alone. Each template's output
 * becomes the input of the next, which makes the order of templates_ significant.
 */
#include "inference/tokenizer/post_processor.h"
#include "core/json/value.h"

#include <string>

namespace kel::inference {
namespace {

// Builds the template in a local list and appends it once every piece has passed, so a failure
// leaves templates as it was.
Status add_template(const json::Value& v,
                    std::vector<std::vector<PostProcessor::Item>>& templates) {
  if (!v.contains("single") || !v["single"].is_array())
    return Err(std::string("TemplateProcessing without a single template"));
  // An absent table becomes an empty object; that matters only if a piece names a special token,
  // which then fails below.
  const json::Value specials = v.value("special_tokens", json::Value::object());
  std::vector<PostProcessor::Item> items;
  for (const auto& piece : v["single"]) {
    PostProcessor::Item item;
    // Any Sequence piece stands for the input ids; its contents are not looked at.
    if (piece.contains("Sequence")) {
      item.is_sequence = true;
    } else if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id") &&
               piece["SpecialToken"]["id"].is_string()) {
      const std::string name = piece["SpecialToken"]["id"].get<std::string>();
      if (!specials.is_object() || !specials.contains(name) || !specials[name].contains("ids") ||
          !specials[name]["ids"].is_array()) {
        return Err("TemplateProcessing: special token " + name + " has no ids");
      }
      // One special token may expand to several ids, kept in their listed order.
      for (const auto& id : specials[name]["ids"]) {
        if (!id.is_number_unsigned() || id.get<uint64_t>() >= UINT32_MAX)
          return Err("TemplateProcessing: bad id for " + name);
        item.ids.push_back(static_cast<uint32_t>(id.get<uint64_t>()));
      }
    } else {
      return Err(std::string("TemplateProcessing: unknown template piece"));
    }
    items.push_back(std::move(item));
  }
  templates.push_back(std::move(items));
  return {};
}

Status add(const json::Value& v, std::vector<std::vector<PostProcessor::Item>>& templates) {
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string())
    return Err(std::string("post-processor without a type"));
  const std::string type = v["type"].get<std::string>();
  // Accepted without adding a template, since it leaves the ids alone.
  if (type == "ByteLevel") return {};
  if (type == "TemplateProcessing") return add_template(v, templates);
  if (type == "Sequence") {
    if (!v.contains("processors") || !v["processors"].is_array())
      return Err(std::string("Sequence post-processor without processors"));
    // Nested processors append to the same list, so they run in written order.
    for (const auto& p : v["processors"]) {
      if (auto st = add(p, templates); !st) return st;
    }
    return {};
  }
  return Err("unsupported post-processor " + type);
}

}  // namespace

Result<PostProcessor> PostProcessor::from_json(const json::Value& value) {
  PostProcessor p;
  if (value.is_null()) return p;
  if (auto st = add(value, p.templates_); !st) return Err(st.error());
  return p;
}

std::vector<uint32_t> PostProcessor::apply(std::vector<uint32_t> ids) const {
  // With templates {1} sequence {2} and then {3} sequence, the ids 7 8 become 1 7 8 2 and then 3 1
  // 7 8 2. Without templates the ids come back unchanged.
  for (const auto& items : templates_) {
    std::vector<uint32_t> out;
    for (const Item& item : items) {
      if (item.is_sequence)
        out.insert(out.end(), ids.begin(), ids.end());
      else
        out.insert(out.end(), item.ids.begin(), item.ids.end());
    }
    // Replaced only after the whole template is built, because each sequence item reads ids.
    ids = std::move(out);
  }
  return ids;
}

}  // namespace kel::inference
