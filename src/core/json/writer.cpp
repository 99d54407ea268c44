/*
 * Produces JSON text by appending to one string, and offers a builder that turns the same kind of
 * calls into a Value tree. Before a value or key is written, after_key_ and the first_ stack
 * decide whether a comma or line break is due. Opening and closing a container pushes and pops
 * that stack, so the calls must nest properly, and a key must be followed by one value.
 * Whole-value writes run through written_text, which borrows buffers kept per thread.
 */
#include "core/json/writer.h"

#include <cstring>

#include "core/json/number_format.h"
#include "core/json/string_scan.h"

namespace kel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape form of each byte: 0 none, 'u' \u00XX, otherwise the letter after '\'.
struct EscapeTable {
  char form[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) form[c] = 'u';
    form['\b'] = 'b';
    form['\t'] = 't';
    form['\n'] = 'n';
    form['\f'] = 'f';
    form['\r'] = 'r';
    form['"'] = '"';
    form['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

void write_value(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      return;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      w.u64(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      w.i64(v.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      w.f64(v.get<double>());
      return;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& item : v.get_ref<const Value::array_t&>()) write_value(w, item);
      w.end_array();
      return;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, item] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        write_value(w, item);
      }
      w.end_object();
      return;
    case Value::value_t::binary:
      w.null();
      return;
  }
}

// Appends `text` between quotes in one copy: for a text with nothing to escape.
void append_plain_quoted(std::string& out, std::string_view text) {
  // `text` must not point into `out`, because resize may move the buffer. With 5 bytes present and
  // the text ab, the size becomes 9 and the quotes land at 5 and 8.
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* quoted = out.data() + at;
  quoted[0] = '"';
  if (!text.empty())
    std::memcpy(quoted + 1, text.data(), text.size());  // an empty view may hold no pointer
  quoted[text.size() + 1] = '"';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  std::size_t end = scan_plain_run(text, 0).end;
  if (end == text.size()) {
    append_plain_quoted(out, text);
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  for (;;) {
    // For a"b, `end` is 1, so a is copied, then the escape is written, the scan resumes at 2 and
    // the last pass copies b.
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[end]);
    // The scan must stop just at bytes that have an entry in kEscapes; a form of 0 would put a NUL
    // byte in the text.
    const char form = kEscapes.form[c];
    out.push_back('\\');
    if (form == 'u') {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(form);
    }
    i = end + 1;
    end = scan_plain_run(text, i).end;
  }
  out.push_back('"');
}

// Yields ,"id": for the name id, the layout quoted_key relies on: a comma it can cut off, then the
// escaped key and the colon.
std::string_view lasting_quoted_key(std::string_view name) {
  std::string quoted(1, ',');
  append_quoted(quoted, name);
  quoted.push_back(':');
  // Never freed, like the descriptors that hold it. The view points at the start of its own
  // block, so a leak checker sees the block as held by the descriptor.
  char* lasting = new char[quoted.size()];
  std::memcpy(lasting, quoted.data(), quoted.size());
  return {lasting, quoted.size()};
}

// In [1,2] the bracket pushes true, 1 finds it true and adds no comma, 2 finds it false and adds
// one. A value after a key needs nothing, as the key already took the separator; nor does a
// top-level value, for which the stack is empty.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (style_ == Style::pretty) {
    out_.push_back('\n');
    out_.append(2 * first_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  // Comes before the push: the bracket is itself an item of the enclosing container and takes that
  // level's comma and indent.
  before_value();
  out_.push_back(bracket);
  first_.push_back(true);
}

void Writer::close(char bracket) {
  // Read before the pop, so that an empty container stays {} or [] in pretty style; after the pop
  // the stack size gives the outer indent.
  const bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::pretty && !empty) {
    out_.push_back('\n');
    out_.append(2 * first_.size(), ' ');
  }
  out_.push_back(bracket);
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

void Writer::after_key() {
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  after_key();
  return *this;
}

Writer& Writer::plain_key(PlainKey name) {
  before_value();
  append_plain_quoted(out_, name.name());
  after_key();
  return *this;
}

Writer& Writer::quoted_key(std::string_view separated) {
  const std::string_view quoted = separated.substr(1);
  // before_value is needed for indentation, a pending key or the top level. Elsewhere one append
  // does its work: the whole text with its comma, or the text from its second byte for a first
  // member.
  if (style_ == Style::pretty || after_key_ || first_.empty()) {
    before_value();
    out_.append(quoted);
    if (style_ == Style::pretty) out_.push_back(' ');
  } else {
    // The comma a member after the first needs comes with the key, in one copy.
    out_.append(first_.back() ? quoted : separated);
    first_.back() = false;
  }
  // Set directly, since after_key() would append a second colon.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  write_f64(out_, v);
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  write_f32(out_, v);
  return *this;
}

Writer& Writer::value(const Value& v) {
  // No before_value here: the calls made by write_value do that themselves, and a second one would
  // add a stray comma.
  write_value(*this, v);
  return *this;
}

ValueBuilder& ValueBuilder::put(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
  } else if (open_.back()->is_array()) {
    open_.back()->get_ref<Value::array_t&>().push_back(std::move(v));
  } else {
    // Moves the pending key away, so each member needs its own key() call; a repeated key replaces
    // the earlier value.
    open_.back()->get_ref<Value::object_t&>().insert_or_assign(std::move(pending_key_),
                                                               std::move(v));
  }
  return *this;
}

ValueBuilder& ValueBuilder::i64(std::int64_t v) {
  if (v >= 0) return put(Value(static_cast<std::uint64_t>(v)));
  return put(Value(v));
}

// Places the empty container in the tree first and then keeps a pointer to it. The pointers stay
// valid because calls change the innermost open container, so an outer array cannot grow and
// reallocate until the inner one is closed.
ValueBuilder& ValueBuilder::begin_object() {
  Value* slot;
  if (open_.empty()) {
    root_ = Value::object();
    slot = &root_;
  } else if (open_.back()->is_array()) {
    auto& items = open_.back()->get_ref<Value::array_t&>();
    items.push_back(Value::object());
    slot = &items.back();
  } else {
    auto& members = open_.back()->get_ref<Value::object_t&>();
    slot = &members.insert_or_assign(std::move(pending_key_), Value::object()).first->second;
  }
  open_.push_back(slot);
  return *this;
}

ValueBuilder& ValueBuilder::begin_array() {
  // Reuses the choice of slot; replacing the content leaves the node, and so the pointer, where it
  // was.
  begin_object();
  *open_.back() = Value::array();
  return *this;
}

ValueBuilder& ValueBuilder::end_object() {
  open_.pop_back();
  return *this;
}

ValueBuilder& ValueBuilder::end_array() {
  return end_object();
}

ValueBuilder& ValueBuilder::key(std::string_view name) {
  pending_key_.assign(name);
  return *this;
}

namespace {

// The buffers a thread lends to one whole write at a time. Room past the cap
// is given back after the write, so that one huge text is not kept for good.
struct KeptWriterRoom {
  static constexpr std::size_t kCap = std::size_t{1} << 20;
  std::string out;
  std::vector<char> first;
  bool lent = false;
};

}  // namespace

std::string written_text(Style style, void (*write)(Writer&, const void*), const void* value) {
  thread_local KeptWriterRoom room;
  Writer w(style);
  // A write started from inside another on this thread finds the room taken and uses the writer's
  // own buffers.
  if (room.lent) {
    write(w, value);
    return w.take();
  }
  room.lent = true;
  w.out_.swap(room.out);
  w.first_.swap(room.first);
  struct GiveBack {
    KeptWriterRoom& room;
    Writer& w;
    // Runs also when the write throws, so the room is not left marked as lent. A buffer over the
    // cap stays in the writer and is freed with it.
    ~GiveBack() {
      if (w.out_.capacity() <= KeptWriterRoom::kCap) {
        w.out_.clear();
        room.out.swap(w.out_);
      }
      w.first_.clear();
      room.first.swap(w.first_);
      room.lent = false;
    }
  };
  std::string text;
  {
    GiveBack give_back{room, w};
    write(w, value);
    // Copied rather than moved, so that the grown buffer can go back to the thread; it must happen
    // before give_back clears out_.
    text.assign(w.out_);
  }
  return text;
}

std::string to_compact(const Value& v) {
  return written_text(
      Style::compact, [](Writer& w, const void* p) { w.value(*static_cast<const Value*>(p)); }, &v);
}

std::string to_pretty(const Value& v) {
  return written_text(
      Style::pretty, [](Writer& w, const void* p) { w.value(*static_cast<const Value*>(p)); }, &v);
}

}  // namespace kel::json
