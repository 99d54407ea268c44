/*
 * Saves an engine's facts and skills as a JSON array and rebuilds an engine from such an array.
 * Saving first numbers the nodes it will write, in slot order, because links between entries are
 * stored as array positions. Reading yields views that point into the text or into decoded copies
 * beside them, so the text must outlive the views. Loading empties the engine, collects the
 * skills, ingests the entries in order, and adds the edges between skill versions last, when both
 * ends exist.
 */
#include "memgine/memory_file.h"

#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/json/text_deserializer.h"
#include "core/json/writer.h"
#include "core/os_error.h"
#include "core/quoted_input.h"
#include "core/utf8.h"
#include "memgine/content_type.h"

namespace kel::memgine {

namespace {

// A skill's trigger entry is recognised by its subject: this prefix followed by the skill's name.
constexpr const char* kTriggerPrefix = "skill_trigger:";
constexpr std::string_view kSkillKind = "skill";
constexpr std::string_view kSupersededSkillKind = "superseded_skill";

bool is_skill_kind(std::string_view kind) {
  return kind == kSkillKind || kind == kSupersededSkillKind;
}

// Both the numbering of entries and their output depend on this test; a node that fails it has no
// position, and links to it are left out.
bool is_written(const MemoryNode& node) {
  return node.kind == NodeKind::Fact || node.kind == NodeKind::Skill ||
         node.kind == NodeKind::RetiredSkill;
}

const char* entry_kind(const MemoryNode& node) {
  // The constants are made from string literals, so `data()` ends in a zero byte and can serve as
  // a C string.
  if (node.kind == NodeKind::Skill) return kSkillKind.data();
  if (node.kind == NodeKind::RetiredSkill) return kSupersededSkillKind.data();
  // load_fact looks only for "constraint"; another kind that is not a skill's loads as an ordinary
  // fact.
  return node.is_constraint ? "constraint" : "pattern";
}

std::optional<formats::SkillMeta> stored_skill(const MemoryEntryView& entry) {
  if (!is_skill_kind(entry.kind)) return std::nullopt;
  auto meta = formats::parse_skill_meta_json(entry.body);
  // A skill entry whose body does not parse counts as no skill, and load_memory_entry_views then
  // loads it as a plain fact instead of failing the file.
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

NodeIndex restore_skill(Memgine& memgine, const formats::SkillMeta& meta, bool superseded) {
  // No superseded name is passed, because link_versions later joins the versions by entry
  // position.
  NodeIndex index =
      memgine.ingest_skill_full(meta.name, meta.code, meta.platform, meta.trigger, meta.description,
                                meta.scope, meta.when_to_apply, std::nullopt);
  // Ingestion takes only some fields of the record, so the full record is written over the content
  // to bring back the others.
  memgine.graph.node_mut(index)->content = json::write_compact(meta);
  if (superseded) memgine.graph.set_kind(index, NodeKind::RetiredSkill);
  return index;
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

// Where the views of one text's entries point: into the text itself, or
// into copies kept beside the entries (strings the reader had to decode).
class ViewKeeper {
 public:
  ViewKeeper(std::string_view text, std::deque<std::string>& decoded)
      : text_(text), decoded_(decoded) {}
  std::string_view keep(std::string_view s) {
    // The built-in comparison of pointers into different objects has no specified result;
    // std::less_equal gives a total order, which the range test needs.
    const std::less_equal<const char*> no_later;
    // Both ends are inclusive, so an empty string at the very end of the text still counts as
    // inside. With a text of 100 bytes at address 1000, a string of 5 bytes at 1010 is kept as it
    // is, and one at 5000 is copied.
    if (no_later(text_.data(), s.data()) &&
        no_later(s.data() + s.size(), text_.data() + text_.size()))
      return s;
    // Adding at the end of a deque does not move its other elements, so views handed out earlier
    // stay valid. A vector could move short strings, and their characters with them, when it
    // grows.
    return decoded_.emplace_back(s);
  }
  // A string handed over as a temporary would die with the caller's statement, so it is moved into
  // the deque without a range test.
  std::string_view keep(std::string&& s) { return decoded_.emplace_back(std::move(s)); }

 private:
  std::string_view text_;
  std::deque<std::string>& decoded_;
};

// A member's value: kept when it is a string.
class TextMember final : public AnyValue {
 public:
  TextMember(std::string_view& out, ViewKeeper& keeper) : out_(out), keeper_(keeper) {}
  json::ReadStatus visit_str(std::string_view text) override {
    out_ = keeper_.keep(text);
    return json::read_ok();
  }
  json::ReadStatus visit_string(std::string&& text) override {
    out_ = keeper_.keep(std::move(text));
    return json::read_ok();
  }

 private:
  std::string_view& out_;
  ViewKeeper& keeper_;
};

// A position member's value: kept when it is a non-negative integer.
class PositionMember final : public AnyValue {
 public:
  explicit PositionMember(std::optional<std::uint64_t>& out) : out_(out) {}
  // Values that arrive through another visit method fall to AnyValue, which accepts them and
  // leaves the position empty.
  json::ReadStatus visit_u64(std::uint64_t position) override {
    out_ = position;
    return json::read_ok();
  }

 private:
  std::optional<std::uint64_t>& out_;
};

// One entry: the used members of an object; any other value leaves all none.
class EntryReader final : public AnyValue {
 public:
  EntryReader(MemoryEntryView& out, ViewKeeper& keeper) : out_(out), keeper_(keeper) {}
  json::ReadStatus visit_map(json::MapAccess& map) override {
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
      // Position names are tried first, then the text names. A key that is neither still has its
      // value read, so malformed JSON under an unknown key fails the parse.
      if (std::optional<std::uint64_t>* position = position_named(key)) {
        position->reset();  // a repeated key counts afresh
        PositionMember member(*position);
        auto read = [&](json::Deserializer& de) { return de.deserialize_any(member); };
        if (auto s = map.next_value(read); !s) return s;
        continue;
      }
      std::string_view* member = member_named(key);
      if (!member) {
        auto drop = [](json::Deserializer& de) { return drop_value(de); };
        if (auto s = map.next_value(drop); !s) return s;
        continue;
      }
      *member = {};  // a repeated key counts afresh
      // Since the member was just cleared, {"kind": "skill", "kind": 5} ends with no kind: the
      // number is accepted but not stored.
      TextMember text(*member, keeper_);
      auto read = [&](json::Deserializer& de) { return de.deserialize_any(text); };
      if (auto s = map.next_value(read); !s) return s;
    }
  }

 private:
  // Returns where the value belongs in the entry, or null for a key that is not used.
  std::string_view* member_named(std::string_view key) {
    if (key == "body") return &out_.body;
    if (key == "content_type") return &out_.content_type;
    if (key == "kind") return &out_.kind;
    if (key == "subject") return &out_.subject;
    return nullptr;
  }
  std::optional<std::uint64_t>* position_named(std::string_view key) {
    if (key == "supersedes") return &out_.supersedes;
    if (key == "trigger") return &out_.trigger;
    return nullptr;
  }
  MemoryEntryView& out_;
  ViewKeeper& keeper_;
};

// The file: an array of entries, each read in its place at the end.
class EntryList final : public json::Visitor {
 public:
  // Decoded strings go into `out` itself, so the entries and the copies they point to travel
  // together.
  EntryList(std::string_view text, MemoryEntryViews& out) : out_(out), keeper_(text, out.decoded) {}
  std::string expecting() const override { return "a sequence"; }
  json::ReadStatus visit_seq(json::SeqAccess& seq) override {
    for (;;) {
      // The entry is added before it is known whether the array has another element, so that the
      // reader can fill it in place. An array of two elements therefore adds three entries and
      // takes the last away again.
      MemoryEntryView& entry = out_.entries.emplace_back();
      EntryReader reader(entry, keeper_);
      auto read = [&](json::Deserializer& de) { return de.deserialize_any(reader); };
      auto more = seq.next_element(read);
      // Taken away at the end of the array and on an error alike, before either return.
      if (!more || !*more) out_.entries.pop_back();
      if (!more) return json::read_fail(std::move(more).error());
      if (!*more) return json::read_ok();
    }
  }

 private:
  MemoryEntryViews& out_;
  ViewKeeper keeper_;
};

std::optional<std::string> owned(std::string_view member) {
  // A null data pointer marks a missing member. An empty string from the file has a non-null
  // pointer, so it stays a present, empty value.
  if (!member.data()) return std::nullopt;
  return std::string(member);
}

std::string_view viewed(const std::optional<std::string>& member) {
  // The reverse of `owned`: a missing member becomes a view with a null pointer, and an empty
  // string keeps a non-null one.
  return member ? std::string_view(*member) : std::string_view();
}

}  // namespace

namespace {

// Pieces of the file handed to the disk while the rest is laid out: small
// enough to be one reused block, large enough to keep system calls few.
constexpr std::size_t kFilePiece = std::size_t{1} << 17;

constexpr std::uint32_t kNotWritten = kNoIndex;

// The entry position of every written node, by node index.
std::vector<std::uint32_t> entry_positions(const MemoryGraph& graph) {
  // The table has one place per slot, empty slots included, so it can be indexed by node. With a
  // fact in slot 0, nothing in slot 1 and a skill in slot 2, the positions are 0, not written, and
  // 1.
  std::vector<std::uint32_t> positions(graph.slot_count(), kNotWritten);
  std::uint32_t next = 0;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i)
    if (const MemoryNode* n = graph.node(i); n && is_written(*n)) positions[i] = next++;
  return positions;
}

// The entries a skill node's "supersedes" and "trigger" name: the targets of
// its Supersedes and HasTrigger edges.
struct SkillLinks {
  std::optional<std::uint32_t> supersedes, trigger;
};

SkillLinks skill_links(const MemoryGraph& graph, NodeIndex skill,
                       const std::vector<std::uint32_t>& positions) {
  SkillLinks links;
  graph.for_each_out_edge(skill, [&](const EdgeRef& e) {
    // A target that is not written has no position the file could name.
    if (positions[e.target] == kNotWritten) return;
    // The first edge of each kind wins; later ones do not replace it.
    if (e.edge->kind == EdgeKind::Supersedes && !links.supersedes)
      links.supersedes = positions[e.target];
    if (e.edge->kind == EdgeKind::HasTrigger && !links.trigger) links.trigger = positions[e.target];
  });
  return links;
}

// One entry, laid out as the pretty JSON writer lays out an object inside the
// top-level array, after the separator of its place.
void append_entry(std::string& out, const MemoryNode& n, const SkillLinks& links, bool first) {
  out += first ? "\n  {\n    \"body\": " : ",\n  {\n    \"body\": ";
  // The members stand in alphabetical order, and the fixed pieces carry the indentation. Keys,
  // body and subject must keep to this layout for the text to match the pretty writer's.
  json::append_quoted(out, n.content);
  out += ",\n    \"content_type\": ";
  json::append_quoted(out, content_type_name(n.content_type));
  out += ",\n    \"kind\": ";
  json::append_quoted(out, entry_kind(n));
  out += ",\n    \"subject\": ";
  json::append_quoted(out, n.key);
  // A missing link leaves its key out altogether instead of writing null.
  if (links.supersedes) out += ",\n    \"supersedes\": " + std::to_string(*links.supersedes);
  if (links.trigger) out += ",\n    \"trigger\": " + std::to_string(*links.trigger);
  out += "\n  }";
}

// Lays the file out into `out`, handing `out` to `flush` (which empties it)
// whenever it holds `piece` bytes or more; stops when `flush` fails.
void lay_out(const Memgine& memgine, std::string& out, std::size_t piece,
             const std::function<bool(std::string&)>& flush) {
  out += '[';
  bool first = true;
  const MemoryGraph& graph = memgine.graph;
  // All positions are worked out before the first entry is written, because a link may name an
  // entry that comes later.
  const std::vector<std::uint32_t> positions = entry_positions(graph);
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    if (positions[i] == kNotWritten) continue;
    const MemoryNode& n = *graph.node(i);
    // Links are looked up for skill nodes only; a fact is written without them, whatever edges it
    // has.
    append_entry(out, n, n.kind == NodeKind::Fact ? SkillLinks{} : skill_links(graph, i, positions),
                 first);
    first = false;
    // The size is tested after a whole entry, so the buffer can pass `piece` by up to one entry,
    // and no entry is split between two flushes.
    if (out.size() >= piece && !flush(out)) return;
  }
  // Without entries the result is "[]"; otherwise the closing bracket gets its own line.
  out += first ? "]" : "\n]";
}

}  // namespace

std::string memory_file_text(const Memgine& memgine) {
  std::string text;
  // No string reaches the size npos, so the empty flush function is never called and the whole
  // text stays in `text`.
  lay_out(memgine, text, std::string::npos, {});
  return text;
}

Status write_memory_file(const Memgine& memgine, const std::filesystem::path& path) {
  return write_file_atomically(path, [&](const ContentWriter& write) {
    std::string buffer;
    // The buffer is flushed once it holds 131072 bytes, so with room for 262144 an entry of up to
    // one piece fits without growing it.
    buffer.reserve(kFilePiece * 2);
    auto flush = [&](std::string& text) {
      const bool written = write(text);
      // Emptied even after a failed write, so that the last step below finds nothing and does not
      // write after the failure.
      text.clear();
      return written;
    };
    lay_out(memgine, buffer, kFilePiece, flush);
    // What remains after the last full piece, the closing bracket included.
    if (!buffer.empty()) write(buffer);
  });
}

std::string memory_file_error(const std::filesystem::path& path, std::string_view reason) {
  return core::quoted_input(path.native()) + ": " + std::string(reason);
}

Result<std::string> read_memory_file(const std::filesystem::path& path) {
  auto text = read_stored_file(path, kMemoryFileMaxBytes);
  if (!text) {
    const StoredFileFailure& failure = text.error();
    // System errors are described by the operating system's text; the other failures by a text
    // that is also given the size limit.
    if (failure.kind == StoredFileFailure::Kind::system)
      return Err(memory_file_error(path, core::os_error_text(failure.error)));
    return Err(memory_file_error(path, stored_file_failure_text(failure, kMemoryFileMaxBytes)));
  }
  // Checked once for the whole file, so the text handed on to the parser is valid UTF-8.
  if (!core::is_valid_utf8(*text))
    return Err(memory_file_error(path, "stream did not contain valid UTF-8"));
  return std::move(text).value();
}

Result<MemoryEntryViews> parse_memory_entry_views(std::string_view text) {
  json::TextDeserializer de(text);
  MemoryEntryViews views;
  EntryList list(text, views);
  if (auto read = de.deserialize_seq(list); !read) return Err(read.error().display());
  // The text's end is checked after the array has closed, and an error there fails the whole
  // parse.
  if (auto end = de.end(); !end) return Err(end.error().display());
  // Moving the result leaves the decoded strings where they are. A copy's views would still point
  // into the strings of the original.
  return views;
}

Result<MemoryEntries> parse_memory_entries(std::string_view text) {
  auto views = parse_memory_entry_views(text);
  if (!views) return Err(std::move(views).error());
  MemoryEntries entries;
  // Every member is copied into its own string, so these entries no longer depend on `text`.
  for (const MemoryEntryView& v : views->entries)
    entries.push_back({owned(v.body), owned(v.content_type), owned(v.kind), owned(v.subject),
                       v.supersedes, v.trigger});
  return entries;
}

namespace {

// What loading makes of a file's skill entries: the skills to restore by
// entry position, the trigger entries that restoring them makes again, and,
// for skills without a "trigger" link (files written before those links),
// their trigger names.
struct StoredSkills {
  std::map<std::size_t, formats::SkillMeta> by_position;
  std::set<std::size_t> trigger_positions;
  std::set<std::string, std::less<>> trigger_names;
};

StoredSkills stored_skills(std::span<const MemoryEntryView> entries) {
  StoredSkills found;
  // Runs over all entries before any is loaded, because a trigger entry may stand before the skill
  // that it belongs to.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto meta = stored_skill(entries[i]);
    if (!meta) continue;
    std::string trigger_name = kTriggerPrefix + meta->name;
    const std::optional<std::uint64_t> trigger = entries[i].trigger;
    // A link counts only if it is in range, names no skill entry and finds the expected subject.
    // For a skill "login" with trigger 7, entry 7 must have the subject "skill_trigger:login"; in
    // a file of 5 entries the link is ignored and the name is remembered instead.
    if (trigger && *trigger < entries.size() && !is_skill_kind(entries[*trigger].kind) &&
        entries[*trigger].subject == trigger_name)
      found.trigger_positions.insert(*trigger);
    else
      found.trigger_names.insert(std::move(trigger_name));
    found.by_position.emplace(i, std::move(*meta));
  }
  return found;
}

void load_fact(Memgine& memgine, const MemoryEntryView& entry, std::size_t position,
               core::Timestamp now) {
  std::optional<ContentType> stored_type;
  // Without a stored type the value stays empty, and ingest_fact detects the type from the body.
  if (entry.content_type.data()) stored_type = stored_content_type(entry.content_type, entry.body);
  // The entry holds no id, source, authority, time or scope, so fixed values and the loading time
  // stand in. The id comes from the array position: entry 3 becomes "loaded-3", and entries that
  // are skipped leave gaps.
  memgine.ingest_fact("loaded-" + std::to_string(position), std::string(entry.subject),
                      std::string(entry.body), "user", "peer", now, "global", std::nullopt, {},
                      entry.kind == "constraint", stored_type);
}

// The Supersedes edges between restored skills, as their "supersedes" links name them.
void link_versions(Memgine& memgine, std::span<const MemoryEntryView> entries,
                   const std::map<std::size_t, NodeIndex>& restored) {
  const core::Timestamp now = core::now_utc();
  for (const auto& [position, node] : restored) {
    const std::optional<std::uint64_t> older = entries[position].supersedes;
    if (!older) continue;
    auto target = restored.find(*older);
    // A link to an entry that was not restored as a skill, or to the skill itself, is ignored.
    if (target == restored.end() || target->second == node) continue;
    // The older version is retired even if its own entry was marked as a current skill.
    memgine.graph.set_kind(target->second, NodeKind::RetiredSkill);
    memgine.graph.add_edge(node, target->second, MemoryEdge{now, 1.0f, EdgeKind::Supersedes});
  }
}

}  // namespace

std::size_t load_memory_entry_views(Memgine& memgine, std::span<const MemoryEntryView> entries) {
  // Loading replaces the memory instead of adding to it; this also resets the id counts, so the
  // "loaded-" ids start without suffixes.
  memgine.clear_memory();
  const StoredSkills skills = stored_skills(entries);
  std::map<std::size_t, NodeIndex> restored;  // skill nodes by entry position
  memgine.reserve_facts(entries.size());
  const core::Timestamp now = core::now_utc();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MemoryEntryView& entry = entries[i];
    if (auto skill = skills.by_position.find(i); skill != skills.by_position.end()) {
      restored.emplace(i,
                       restore_skill(memgine, skill->second, entry.kind == kSupersededSkillKind));
      continue;
    }
    // Restoring the skill creates its trigger fact, so loading this entry too would leave the
    // trigger there twice.
    if (skills.trigger_positions.contains(i)) continue;
    // The fallback by name: every entry with such a subject is skipped, except skill entries,
    // whose subject does not make them triggers.
    if (!is_skill_kind(entry.kind) && skills.trigger_names.contains(entry.subject)) continue;
    load_fact(memgine, entry, i, now);
  }
  // Has to wait for the loop, since a skill may name an older version that stands later in the
  // array.
  link_versions(memgine, entries, restored);
  // Counts the entries given, skipped trigger entries included, not the nodes created.
  return entries.size();
}

std::size_t load_memory_entries(Memgine& memgine, MemoryEntries entries) {
  std::vector<MemoryEntryView> views;
  views.reserve(entries.size());
  // The views point into `entries`, which this function owns until the load below has returned.
  for (const MemoryEntry& e : entries)
    views.push_back({viewed(e.body), viewed(e.content_type), viewed(e.kind), viewed(e.subject),
                     e.supersedes, e.trigger});
  return load_memory_entry_views(memgine, views);
}

}  // namespace kel::memgine
