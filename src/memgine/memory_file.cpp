#include "memgine/memory_file.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "core/atomic_file.h"
#include "core/huge_pages.h"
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

namespace {

// Pieces of the file handed to the disk while the rest is laid out: small
// enough to be one reused block, large enough to keep system calls few.
constexpr std::size_t kFilePiece = std::size_t{1} << 17;

// One entry, laid out as the pretty JSON writer lays out an object inside the
// top-level array, after the separator of its place.
void append_entry(std::string& out, const MemoryNode& n, bool first) {
  out += first ? "\n  {\n    \"body\": " : ",\n  {\n    \"body\": ";
  json::append_quoted(out, n.content);
  out += ",\n    \"content_type\": ";
  json::append_quoted(out, content_type_name(n.content_type));
  out += ",\n    \"kind\": ";
  json::append_quoted(out, entry_kind(n));
  out += ",\n    \"subject\": ";
  json::append_quoted(out, n.key);
  out += "\n  }";
}

// Lays the file out into `out`, handing `out` to `flush` (which empties it)
// whenever it holds `piece` bytes or more; stops when `flush` fails.
void lay_out(const Memgine& memgine, std::string& out, std::size_t piece,
             const std::function<bool(std::string&)>& flush) {
  out += '[';
  bool first = true;
  const MemoryGraph& graph = memgine.graph;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || (n->kind != NodeKind::Fact && n->kind != NodeKind::Skill)) continue;
    append_entry(out, *n, first);
    first = false;
    if (out.size() >= piece && !flush(out)) return;
  }
  out += first ? "]" : "\n]";
}

}  // namespace

std::string memory_file_text(const Memgine& memgine) {
  std::string text;
  lay_out(memgine, text, std::string::npos, {});
  return text;
}

Status write_memory_file(const Memgine& memgine, const std::filesystem::path& path) {
  return write_file_atomically(path, [&](const ContentWriter& write) {
    std::string buffer;
    buffer.reserve(kFilePiece * 2);
    auto flush = [&](std::string& text) {
      const bool written = write(text);
      text.clear();
      return written;
    };
    lay_out(memgine, buffer, kFilePiece, flush);
    if (!buffer.empty()) write(buffer);
  });
}

Result<std::string> read_memory_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(core::os_error_text(errno));
  // One read of the size the file has (so a large file is copied once, into
  // memory offered huge pages before it is first touched), then whatever
  // else there is to read.
  std::string text;
  std::error_code no_size;
  if (const std::uintmax_t size = std::filesystem::file_size(path, no_size); !no_size) {
    text.reserve(static_cast<std::size_t>(size));
    core::advise_huge_pages(text.data(), text.capacity());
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
