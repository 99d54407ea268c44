#include "memgine/memory_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/json/utf8.h"
#include "core/json/writer.h"
#include "core/os_error.h"
#include "memgine/content_type.h"

namespace kel::memgine {

namespace {

constexpr const char* kTriggerPrefix = "skill_trigger:";

const char* entry_kind(const MemoryNode& node) {
  if (node.kind == NodeKind::Skill) return "skill";
  return node.is_constraint ? "constraint" : "pattern";
}

std::string text_member(const json::Value& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool has_text_member(const json::Value& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto found = entry.find(key);
  return found != entry.end() && found->is_string();
}

std::optional<formats::SkillMeta> stored_skill(const json::Value& entry) {
  if (text_member(entry, "kind") != "skill") return std::nullopt;
  auto meta = formats::parse_skill_meta_json(text_member(entry, "body"));
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

void restore_skill(Memgine& memgine, const formats::SkillMeta& meta) {
  NodeIndex index =
      memgine.ingest_skill_full(meta.name, meta.code, meta.platform, meta.trigger, meta.description,
                                meta.scope, meta.when_to_apply, std::nullopt);
  memgine.graph.node_mut(index)->content = json::write_compact(meta);
}

}  // namespace

std::string memory_file_text(const Memgine& memgine) {
  json::Writer w(json::Style::pretty);
  w.begin_array();
  const MemoryGraph& graph = memgine.graph;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || (n->kind != NodeKind::Fact && n->kind != NodeKind::Skill)) continue;
    w.begin_object();
    w.key("body").string(n->content);
    w.key("content_type").string(content_type_name(n->content_type));
    w.key("kind").string(entry_kind(*n));
    w.key("subject").string(n->key);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Status write_memory_file(const Memgine& memgine, const std::filesystem::path& path) {
  return write_file_atomically(path, memory_file_text(memgine));
}

Result<std::string> read_memory_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(core::os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(core::os_error_text(errno));
  if (!json::is_valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

Result<std::vector<json::Value>> parse_memory_entries(std::string_view text) {
  auto entries = json::read_text<std::vector<json::Value>>(text);
  if (!entries) return Err(entries.error().display());
  return std::move(entries).value();
}

std::size_t load_memory_entries(Memgine& memgine, const std::vector<json::Value>& entries) {
  memgine.clear_memory();
  std::set<std::string> restored_triggers;
  for (const json::Value& entry : entries)
    if (auto meta = stored_skill(entry)) restored_triggers.insert(kTriggerPrefix + meta->name);

  core::Timestamp now = core::now_utc();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Value& entry = entries[i];
    if (auto meta = stored_skill(entry)) {
      restore_skill(memgine, *meta);
      continue;
    }
    std::string subject = text_member(entry, "subject");
    if (text_member(entry, "kind") != "skill" && restored_triggers.contains(subject)) continue;
    NodeIndex index = memgine.ingest_fact(
        "loaded-" + std::to_string(i), std::move(subject), text_member(entry, "body"), "user",
        "peer", now, "global", std::nullopt, {}, text_member(entry, "kind") == "constraint");
    if (has_text_member(entry, "content_type"))
      memgine.set_node_content_type(index,
                                    content_type_from_str(text_member(entry, "content_type")).byte);
  }
  return entries.size();
}

}  // namespace kel::memgine
