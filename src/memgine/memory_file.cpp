#include "memgine/memory_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/json/text_deserializer.h"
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

std::optional<formats::SkillMeta> stored_skill(const MemoryEntry& entry) {
  if (entry.kind != "skill") return std::nullopt;
  auto meta = formats::parse_skill_meta_json(entry.body.value_or(""));
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

void restore_skill(Memgine& memgine, const formats::SkillMeta& meta) {
  NodeIndex index =
      memgine.ingest_skill_full(meta.name, meta.code, meta.platform, meta.trigger, meta.description,
                                meta.scope, meta.when_to_apply, std::nullopt);
  memgine.graph.node_mut(index)->content = json::write_compact(meta);
}

// Reads a value and drops it, checked as the generic reader checks a value it keeps.
json::ReadStatus drop_value(json::Deserializer& de) {
  json::Value dropped;
  return json::read_any_value(de, dropped);
}

// Accepts any value: arrays and objects are walked with their contents read
// and dropped, so nesting limits and error texts are the generic reader's.
class AnyValue : public json::Visitor {
 public:
  std::string expecting() const override { return "any value"; }
  json::ReadStatus visit_bool(bool) override { return json::read_ok(); }
  json::ReadStatus visit_u64(std::uint64_t) override { return json::read_ok(); }
  json::ReadStatus visit_i64(std::int64_t) override { return json::read_ok(); }
  json::ReadStatus visit_f64(double) override { return json::read_ok(); }
  json::ReadStatus visit_str(std::string_view) override { return json::read_ok(); }
  json::ReadStatus visit_unit() override { return json::read_ok(); }
  json::ReadStatus visit_seq(json::SeqAccess& seq) override {
    auto drop = [](json::Deserializer& de) { return drop_value(de); };
    for (;;) {
      auto more = seq.next_element(drop);
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
    }
  }
  json::ReadStatus visit_map(json::MapAccess& map) override {
    auto drop = [](json::Deserializer& de) { return drop_value(de); };
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
      if (auto s = map.next_value(drop); !s) return s;
    }
  }
};

// A member's value: kept when it is a string.
class TextMember final : public AnyValue {
 public:
  explicit TextMember(std::optional<std::string>& out) : out_(out) {}
  json::ReadStatus visit_str(std::string_view text) override {
    out_.emplace(text);
    return json::read_ok();
  }
  json::ReadStatus visit_string(std::string&& text) override {
    out_.emplace(std::move(text));
    return json::read_ok();
  }

 private:
  std::optional<std::string>& out_;
};

// One entry: the used members of an object; any other value leaves all none.
class EntryReader final : public AnyValue {
 public:
  explicit EntryReader(MemoryEntry& out) : out_(out) {}
  json::ReadStatus visit_map(json::MapAccess& map) override {
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
      std::optional<std::string>* member = member_named(key);
      if (!member) {
        auto drop = [](json::Deserializer& de) { return drop_value(de); };
        if (auto s = map.next_value(drop); !s) return s;
        continue;
      }
      member->reset();  // a repeated key counts afresh
      TextMember text(*member);
      auto read = [&](json::Deserializer& de) { return de.deserialize_any(text); };
      if (auto s = map.next_value(read); !s) return s;
    }
  }

 private:
  std::optional<std::string>* member_named(std::string_view key) {
    if (key == "body") return &out_.body;
    if (key == "content_type") return &out_.content_type;
    if (key == "kind") return &out_.kind;
    if (key == "subject") return &out_.subject;
    return nullptr;
  }
  MemoryEntry& out_;
};

// The file: an array of entries, each read in its place at the end.
class EntryList final : public json::Visitor {
 public:
  explicit EntryList(MemoryEntries& out) : out_(out) {}
  std::string expecting() const override { return "a sequence"; }
  json::ReadStatus visit_seq(json::SeqAccess& seq) override {
    for (;;) {
      MemoryEntry& entry = out_.emplace_back();
      EntryReader reader(entry);
      auto read = [&](json::Deserializer& de) { return de.deserialize_any(reader); };
      auto more = seq.next_element(read);
      if (!more || !*more) out_.pop_back();
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
    }
  }

 private:
  MemoryEntries& out_;
};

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
  // One read of the size the file has (so a large file is copied once), then
  // whatever else there is to read.
  std::string text;
  std::error_code no_size;
  if (const std::uintmax_t size = std::filesystem::file_size(path, no_size); !no_size) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in) text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(core::os_error_text(errno));
  if (!json::is_valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

Result<MemoryEntries> parse_memory_entries(std::string_view text) {
  json::TextDeserializer de(text);
  MemoryEntries entries;
  EntryList list(entries);
  if (auto read = de.deserialize_seq(list); !read) return Err(read.error().display());
  if (auto end = de.end(); !end) return Err(end.error().display());
  return entries;
}

std::size_t load_memory_entries(Memgine& memgine, MemoryEntries entries) {
  memgine.clear_memory();
  std::map<std::size_t, formats::SkillMeta> skills;  // by entry position
  std::set<std::string> restored_triggers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto meta = stored_skill(entries[i])) {
      restored_triggers.insert(kTriggerPrefix + meta->name);
      skills.emplace(i, std::move(*meta));
    }
  }

  const std::size_t count = entries.size();
  memgine.reserve_facts(count);
  core::Timestamp now = core::now_utc();
  // Each entry is dropped once loaded, so the memory it held serves the nodes.
  for (std::size_t i = 0; i < count; ++i, entries.pop_front()) {
    MemoryEntry& entry = entries.front();
    if (auto skill = skills.find(i); skill != skills.end()) {
      restore_skill(memgine, skill->second);
      continue;
    }
    std::string subject = std::move(entry.subject).value_or(std::string());
    if (entry.kind != "skill" && restored_triggers.contains(subject)) continue;
    std::optional<ContentType> stored_type;
    if (entry.content_type) stored_type = content_type_from_str(*entry.content_type);
    memgine.ingest_fact("loaded-" + std::to_string(i), std::move(subject),
                        std::move(entry.body).value_or(std::string()), "user", "peer", now,
                        "global", std::nullopt, {}, entry.kind == "constraint", stored_type);
  }
  return count;
}

}  // namespace kel::memgine
