// The browser backend's pure parts: frame splitting, base64, the error
// displays, modifier bits, the key table, reading the accessibility node
// list, where a profile goes and what a failed launch's log says.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "browser/ax_snapshot.h"
#include "browser/base64.h"
#include "browser/browser_error.h"
#include "browser/devtools/connection.h"
#include "browser/devtools/frame_buffer.h"
#include "browser/devtools/key_events.h"
#include "browser/devtools/launch_log.h"
#include "browser/devtools/profile_dir.h"

namespace kel::browser {
namespace {

using nlohmann::json;

// Frames end with a zero byte. next() hands out the oldest finished frame without that byte and
// removes it, or gives nothing while the terminator is still to come.
TEST(FrameBuffer, SplitsFramesAcrossChunks) {
  devtools::FrameBuffer frames;
  frames.append("{\"a\":1}");
  // The JSON is complete, but without its zero byte the frame is not.
  EXPECT_FALSE(frames.next());
  // The length is passed because the literal starts with a zero byte; built from the pointer
  // alone, the string would be empty.
  frames.append(std::string("\0{\"b\"", 5));
  EXPECT_EQ(frames.next(), "{\"a\":1}");
  EXPECT_FALSE(frames.next());
  // These 8 bytes finish the second frame, then add an empty frame and "{}".
  frames.append(std::string(":2}\0\0{}\0", 8));
  EXPECT_EQ(frames.next(), "{\"b\":2}");
  // Two zero bytes in a row enclose an empty frame, which is a value and differs from having no
  // frame.
  EXPECT_EQ(frames.next(), "");
  EXPECT_EQ(frames.next(), "{}");
  EXPECT_FALSE(frames.next());
  EXPECT_EQ(frames.pending(), 0u);
}

// 3 MiB arrive in 768 pieces with a call to next() after each. If every call searched the buffer
// from its start, the loop would scan about 1.2 GB, so the search has to resume where it stopped
// to stay quick.
TEST(FrameBuffer, GathersALargeFrameInSmallPieces) {
  devtools::FrameBuffer frames;
  const std::string big(3 << 20, 'x');
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    frames.append(std::string_view(big).substr(at, 4096));
    ASSERT_FALSE(frames.next());
  }
  // The zero byte closes the large frame, and "tail" begins the next one.
  frames.append(std::string("\0tail", 5));
  EXPECT_EQ(frames.next()->size(), big.size());
  // The 4 bytes of "tail" stay buffered until their own terminator comes.
  EXPECT_EQ(frames.pending(), 4u);
}

// Padding may be left out: "TWFuTQ" is one full group plus two characters, whose 12 bits hold one
// more byte. A single left-over character, as in "TWFuT", has just 6 bits and is refused, as is a
// character outside the alphabet.
TEST(Base64, DecodesAndRefuses) {
  struct Case {
    std::string text;
    // No value means the text must be refused, while an empty string is a successful decoding of
    // nothing.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"TWFuTQ", "ManM"},
      {"iVBORw0KGgo=", "\x89PNG\r\n\x1a\n"},
      {"TW@u", std::nullopt},
      {"TWFuT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    if (c.bytes) {
      // The result is dereferenced next, so a failure has to stop the test here.
      ASSERT_TRUE(decoded.ok()) << c.text;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error(), "invalid base64 data");
    }
  }
}

TEST(BrowserError, DisplaysPrefixAndMessage) {
  using K = BrowserError::Kind;
  // The timeout row has an empty message and expects its fixed sentence with no colon after it;
  // the other rows expect prefix, colon and message.
  const std::pair<BrowserError, const char*> cases[] = {
      {{K::screenshot_failed, "m"}, "Screenshot capture failed: m"},
      {{K::accessibility_tree_failed, "m"}, "Accessibility tree extraction failed: m"},
      {{K::navigation_failed, "m"}, "Navigation failed: m"},
      {{K::input_injection_failed, "m"}, "Input injection failed: m"},
      {{K::element_not_found, "m"}, "Element not found: m"},
      {{K::platform_internal, "m"}, "Platform internal error: m"},
      {{K::wait_timeout, ""}, "Wait condition timed out"},
      {{K::browser_not_available, "Page closed"}, "Browser not available: Page closed"},
      {{K::not_supported, "m"}, "Not supported: m"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// The bits are those of the DevTools protocol: Alt 1, Control 2, Meta 4, Shift 8. Control with
// Shift is therefore 2 + 8 = 10.
TEST(ModifierBits, OrsTheBitsOfEachModifier) {
  using M = KeyModifier;
  EXPECT_EQ(modifier_bits({}), 0);
  EXPECT_EQ(modifier_bits({M::Control, M::Shift}), 10);
  EXPECT_EQ(modifier_bits({M::Meta, M::Alt}), 5);
  // A repeated modifier must not count twice: or-ing keeps 8, where adding would give 16, which is
  // no longer Shift.
  EXPECT_EQ(modifier_bits({M::Shift, M::Shift}), 8);
}

// What each key's keyDown and keyUp carry besides "type".
TEST(KeyEvents, KeysCarryCodeVirtualKeyAndTheirText) {
  const json enter = {{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
  struct Case {
    const char* key;
    int modifiers;
    json up;           // without "modifiers"
    const char* text;  // the keyDown's text; nullptr: none
  };
  // A key has text when it types something and neither Control, Alt nor Meta is held; Shift alone
  // keeps the text. Shift turns "a" into "A" but leaves "7" alone, as the shifted digit depends on
  // the keyboard layout. Letters use the code of their capital, so z and Z both give 90, and F1 to
  // F12 run from 112 to 123. What counts is characters, not bytes: the two-byte "\xC3\xA9" types
  // itself, "ab" does not. Key names are case-sensitive, so "enter" gets no code.
  const Case cases[] = {
      {"Enter", 0, enter, "\r"},
      {"Enter", devtools::kShiftBit, enter, "\r"},
      {"Enter", devtools::kMetaBit, enter, nullptr},
      {"Tab", 0, {{"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9}}, "\t"},
      {" ", 0, {{"key", " "}, {"code", "Space"}, {"windowsVirtualKeyCode", 32}}, " "},
      {"Backspace",
       0,
       {{"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}},
       nullptr},
      {"Delete",
       0,
       {{"key", "Delete"}, {"code", "Delete"}, {"windowsVirtualKeyCode", 46}},
       nullptr},
      {"Escape",
       0,
       {{"key", "Escape"}, {"code", "Escape"}, {"windowsVirtualKeyCode", 27}},
       nullptr},
      {"ArrowDown",
       0,
       {{"key", "ArrowDown"}, {"code", "ArrowDown"}, {"windowsVirtualKeyCode", 40}},
       nullptr},
      {"Home", 0, {{"key", "Home"}, {"code", "Home"}, {"windowsVirtualKeyCode", 36}}, nullptr},
      {"End", 0, {{"key", "End"}, {"code", "End"}, {"windowsVirtualKeyCode", 35}}, nullptr},
      {"PageUp",
       0,
       {{"key", "PageUp"}, {"code", "PageUp"}, {"windowsVirtualKeyCode", 33}},
       nullptr},
      {"Insert",
       0,
       {{"key", "Insert"}, {"code", "Insert"}, {"windowsVirtualKeyCode", 45}},
       nullptr},
      {"F1", 0, {{"key", "F1"}, {"code", "F1"}, {"windowsVirtualKeyCode", 112}}, nullptr},
      {"F12", 0, {{"key", "F12"}, {"code", "F12"}, {"windowsVirtualKeyCode", 123}}, nullptr},
      {"z", 0, {{"key", "z"}, {"code", "KeyZ"}, {"windowsVirtualKeyCode", 90}}, "z"},
      {"Z", 0, {{"key", "Z"}, {"code", "KeyZ"}, {"windowsVirtualKeyCode", 90}}, "Z"},
      {"a",
       devtools::kShiftBit,
       {{"key", "A"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}},
       "A"},
      {"a",
       devtools::kControlBit,
       {{"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}},
       nullptr},
      {"7", 0, {{"key", "7"}, {"code", "Digit7"}, {"windowsVirtualKeyCode", 55}}, "7"},
      {"7",
       devtools::kShiftBit,
       {{"key", "7"}, {"code", "Digit7"}, {"windowsVirtualKeyCode", 55}},
       "7"},
      // Other characters type themselves, without a physical key.
      {"!", 0, {{"key", "!"}}, "!"},
      {"\xC3\xA9", 0, {{"key", "\xC3\xA9"}}, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", devtools::kAltBit, {{"key", "\xF0\x9F\x98\x80"}}, nullptr},
      // Names outside the table go out as they are.
      {"MediaPlayPause", 0, {{"key", "MediaPlayPause"}}, nullptr},
      {"enter", 0, {{"key", "enter"}}, nullptr},
      {"ab", 0, {{"key", "ab"}}, nullptr},
      {"", 0, {{"key", ""}}, nullptr},
  };
  for (const Case& c : cases) {
    const devtools::KeyStroke stroke = devtools::key_stroke(c.key, c.modifiers);
    json up = c.up;
    up["modifiers"] = c.modifiers;
    // The copy is made after the modifiers are in and before the type is set, so the two events
    // differ in type and text alone.
    json down = up;
    // The text goes into the keyDown and not the keyUp, since releasing a key types nothing.
    if (c.text) down["text"] = c.text;
    up["type"] = "keyUp";
    down["type"] = "keyDown";
    // Whole objects are compared, so an extra field, such as a null text, fails as surely as a
    // missing one. The last argument selects keyDown when true.
    EXPECT_EQ(devtools::key_event(stroke, c.modifiers, true), down) << c.key << " " << c.modifiers;
    EXPECT_EQ(devtools::key_event(stroke, c.modifiers, false), up) << c.key << " " << c.modifiers;
  }
}

// An id is "ax_" plus the node's index in the full list, counted from 0 before ignored nodes are
// dropped. The ignored node takes index 0, so the first entry is ax_1.
TEST(Snapshot, IdsByPositionWithGapsAndChildReferences) {
  const json nodes = json::parse(R"([
    {"nodeId": "7", "ignored": true, "childIds": ["8"], "backendDOMNodeId": 1},
    {"nodeId": "8", "ignored": false, "role": {"value": "RootWebArea"}, "childIds": ["9", "99"],
     "backendDOMNodeId": 2},
    {"nodeId": "9", "ignored": false, "role": {"value": "button"}, "name": {"value": "Go"}}
  ])");
  auto entries = read_snapshot(nodes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].node.id, "ax_1");
  // Child "9" is at index 2 and becomes ax_2. Child "99" is not in the list, so its own id follows
  // the prefix.
  EXPECT_EQ(entries[0].node.children, (std::vector<std::string>{"ax_2", "ax_99"}));
  EXPECT_EQ(entries[0].dom_node_id, 2);
  EXPECT_EQ(entries[1].node.id, "ax_2");
  EXPECT_EQ(entries[1].node.name, "Go");
  // This node has no backendDOMNodeId, and that must read as absent rather than as some number.
  EXPECT_FALSE(entries[1].dom_node_id);
  EXPECT_TRUE(entries[1].node.children.empty());
  // With no properties given, a node counts as visible, not focused and not disabled.
  EXPECT_TRUE(entries[1].node.visible);
  EXPECT_FALSE(entries[1].node.focused || entries[1].node.disabled);
}

TEST(Snapshot, RoleNameAndValueRules) {
  struct Case {
    const char* node;
    std::string role;
    std::optional<std::string> name;
    std::optional<std::string> value;
  };
  // A role that is a string is taken as it is, even when empty; a missing one or a number becomes
  // "unknown". An empty name reads as no name, and the number 40 reads as no value because only
  // strings are taken.
  const Case cases[] = {
      {R"({"role": {"value": ""}})", "", std::nullopt, std::nullopt},
      {R"({})", "unknown", std::nullopt, std::nullopt},
      {R"({"role": {"value": 5}})", "unknown", std::nullopt, std::nullopt},
      {R"({"role": {"type": "role"}})", "unknown", std::nullopt, std::nullopt},
      {R"({"role": {"value": "slider"}, "name": {"value": ""}, "value": {"value": 40}})", "slider",
       std::nullopt, std::nullopt},
      {R"({"role": {"value": "textbox"}, "name": {"value": "Q"}, "value": {"value": "hi"}})",
       "textbox", "Q", "hi"},
      // An "ignored" that is no boolean hides nothing (it once threw out of the reader).
      {R"({"ignored": {"x": 1}, "role": {"value": "link"}})", "link", std::nullopt, std::nullopt},
      {R"({"ignored": "true", "role": {"value": "link"}})", "link", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto entries = read_snapshot(json::array({json::parse(c.node)}));
    // The count also proves that the rows with an odd "ignored" still yield their node.
    ASSERT_EQ(entries.size(), 1u) << c.node;
    EXPECT_EQ(entries[0].node.role, c.role) << c.node;
    EXPECT_EQ(entries[0].node.name, c.name) << c.node;
    EXPECT_EQ(entries[0].node.value, c.value) << c.node;
  }
}

// The browser names the parts of a labelled date field twice over; a name
// is read once when it is the value of the source that gave it, doubled.
TEST(Snapshot, ANameIsGivenOnce) {
  struct Case {
    const char* name;
    const char* sources;
    std::optional<std::string> read;
  };
  // The source that counts is the first with a value that is not superseded. If the name equals
  // that value, one space and the value again, the value alone is read: "Month" gives "Month
  // Month", so "Month" is kept and "Delivery" is not consulted. An empty first value still counts
  // as the source, so the "Go" after it changes nothing. Two spaces do not match, and sources that
  // are no array are ignored.
  const Case cases[] = {
      // A date field's month: its own label, then the field's label.
      {"Month Month",
       R"([{"type": "relatedElement", "attribute": "aria-labelledby"},
           {"type": "attribute", "attribute": "aria-label", "value": {"value": "Month"}},
           {"type": "attribute", "attribute": "title", "superseded": true},
           {"type": "attribute", "attribute": "aria-label", "value": {"value": "Delivery"}}])",
       "Month"},
      // Its picker button, named by its title after contents that gave nothing.
      {"Show date picker Show date picker",
       R"([{"type": "contents"},
           {"type": "attribute", "attribute": "title", "value": {"value": "Show date picker"}}])",
       "Show date picker"},
      // A name that repeats itself on the page's own word stays whole.
      {"Bora Bora", R"([{"type": "attribute", "value": {"value": "Bora Bora"}}])", "Bora Bora"},
      {"Go Go",
       R"([{"type": "attribute", "value": {"value": "Go"}, "superseded": true},
           {"type": "contents", "value": {"value": "Go Go"}}])",
       "Go Go"},
      {"Go Go", R"([])", "Go Go"},
      {"Go Go", R"("Go")", "Go Go"},
      {"Go Go", R"([{"value": {"value": ""}}, {"value": {"value": "Go"}}])", "Go Go"},
      {"Go  Go", R"([{"value": {"value": "Go"}}])", "Go  Go"},
      {"", R"([{"value": {"value": ""}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The doubled braces make an object with one member; a single pair around "value" and the role
    // would build an array of two strings.
    json node = {{"role", {{"value", "spinbutton"}}},
                 {"name", {{"value", c.name}, {"sources", json::parse(c.sources)}}}};
    auto entries = read_snapshot(json::array({node}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].node.name, c.read) << c.name << " " << c.sources;
  }
}

// The quad lists four corners as x, y pairs, and the first corner gives the position. In the first
// row the width is 30 - 10 = 20 and the height 60 - 20 = 40. The mirrored quad would have width 10
// - 30 = -20, which is held at 0. Numbers after the eighth are ignored, and fewer than eight, or
// no content, give all zeros.
TEST(Snapshot, ContentBoundsFromTheQuad) {
  struct Case {
    const char* reply;
    Bounds bounds;
  };
  const Case cases[] = {
      {R"({"model": {"content": [10, 20, 30, 20, 30, 60, 10, 60]}})", {10, 20, 20, 40}},
      {R"({"model": {"content": [30, 20, 10, 20, 10, 60, 30, 60]}})", {30, 20, 0, 40}},
      {R"({"model": {"content": [5, 5, 5, 5, 5, 5, 5, 5, 99]}})", {5, 5, 0, 0}},
      {R"({"model": {"content": [1, 2, 3]}})", {0, 0, 0, 0}},
      {R"({"model": {}})", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bounds b = content_bounds(json::parse(c.reply));
    EXPECT_EQ(b.x, c.bounds.x) << c.reply;
    EXPECT_EQ(b.y, c.bounds.y) << c.reply;
    EXPECT_EQ(b.width, c.bounds.width) << c.reply;
    EXPECT_EQ(b.height, c.bounds.height) << c.reply;
  }
}

// Events reach the sink of their "sessionId"; one whose id is no string names no session and is
// dropped (it once threw out of the reader and ended the process).
TEST(Connection, RoutesEventsBySessionAndDropsOddSessionIds) {
  // Nothing is sent in this test: frames go straight to dispatch(), so the writer can be built on
  // a default UniqueFd.
  devtools::Connection connection(process::PipeWriter(process::UniqueFd()),
                                  std::chrono::milliseconds(100));
  std::vector<std::string> seen;
  const auto sink = [&](const char* session) {
    // The session pointer is captured by value because the parameter ends with the outer call,
    // while the literal it points to lives on. The list is shared by reference so both sinks
    // record into one order.
    return [&seen, session](const std::string& method, const json& params) {
      seen.push_back(std::string(session) + " " + method + " " + params.dump());
    };
  };
  // The empty name takes the events that carry no "sessionId".
  connection.subscribe("", sink("browser"));
  connection.subscribe("S", sink("page"));
  // The first two frames are delivered. The rest carry an id that is an object, a number or
  // unsubscribed, a method that is no string, or no object at all, and each must be dropped
  // without a throw.
  for (const char* frame : {
           R"({"method": "Target.targetCreated", "params": {"x": 1}})",
           R"({"method": "Page.loadEventFired", "sessionId": "S"})",
           R"({"method": "Page.loadEventFired", "sessionId": {"id": "S"}})",
           R"({"method": "Page.loadEventFired", "sessionId": 7})",
           R"({"method": "Page.loadEventFired", "sessionId": "other"})",
           R"({"method": 3})",
           R"([1, 2])",
       }) {
    connection.dispatch(frame);
  }
  // The sinks have run by the time dispatch() returns, so no waiting is needed. An event without
  // params reaches its sink with an empty object.
  EXPECT_EQ(seen, (std::vector<std::string>{"browser Target.targetCreated {\"x\":1}",
                                            "page Page.loadEventFired {}"}));
}

// The limit is exact: 35 + 24 + 48 = 107 fits, and 36 gives 108, one byte too many.
TEST(ProfileDir, BrowserSocketsFitUnderShortBasesOnly) {
  // The browser's TMPDIR is base + "/kel-chromium-XXXXXX/tmp" (24 bytes), and 48 more bytes
  // must fit under it within the 107 of a socket address.
  for (const auto& [length, fits] :
       {std::pair{4u, true}, std::pair{35u, true}, std::pair{36u, false}, std::pair{90u, false}}) {
    // The slash counts, so the base is exactly as long as the row says.
    const std::string base = "/" + std::string(length - 1, 'd');
    EXPECT_EQ(devtools::browser_sockets_fit(base), fits) << length;
  }
}

TEST(ProfileDir, ALongTmpdirPutsTheProfileDirectlyUnderTmp) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/kel-long-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path outer = pattern;
  // The path is brought to exactly 90 bytes, a length the test above shows to be too long: 20 for
  // the outer directory, 1 for the slash and 69 for the name.
  const std::filesystem::path tmpdir = outer / std::string(90 - outer.string().size() - 1, 'x');
  std::filesystem::create_directory(tmpdir);
  const char* saved = ::getenv("TMPDIR");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be good
  // after the variable changes.
  const std::string restore = saved ? saved : "";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  auto dir = devtools::create_profile_dir();
  // TMPDIR is put back before the first check on the result, so a failed assertion cannot leave
  // later tests with the long path. A variable that was unset is unset again, not made empty.
  saved ? ::setenv("TMPDIR", restore.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->root.parent_path(), "/tmp");
  EXPECT_TRUE(dir->root.filename().string().starts_with("kel-chromium-"));
  EXPECT_EQ(dir->tmp, dir->root / "tmp");
  struct stat info {};
  ASSERT_EQ(::stat(dir->root.c_str(), &info), 0);
  // The mask drops the file type bits. The profile sits in the shared /tmp, so its owner alone may
  // enter it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(std::filesystem::is_directory(dir->tmp));
  // The long directory was passed over without leaving anything behind in it.
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
  std::filesystem::remove_all(dir->root);
  std::filesystem::remove_all(outer);
}

TEST(LaunchLog, TheFirstFatalMessageElseTheLastLine) {
  // The line has to be longer than kLaunchLogLineBytes for the cut to show. As its letters are all
  // the same, the row checks the length and not which end is kept.
  const std::string long_line(3000, 'l');
  // The first FATAL line wins over an earlier ERROR and a later FATAL, and its bracketed prefix is
  // removed. Without one, the last line that is not just blanks is given whole, prefix included. A
  // log of blank lines gives an empty reason.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"[1:1:0101/0:ERROR:bus.cc:1] noise\n[1:1:0101/0:FATAL:a.cc:315] Socket path too long: "
       "/p.\n[1:1:0101/0:FATAL:b.cc:2] later\n  \n",
       "Socket path too long: /p."},
      {"first\n[1:1:0101/0:ERROR:x.cc:1] Missing X server or $DISPLAY\n\n\t\n",
       "[1:1:0101/0:ERROR:x.cc:1] Missing X server or $DISPLAY"},
      {"no line feed at the end", "no line feed at the end"},
      {"\n \n", ""},
      {long_line + "\n", std::string(kel::browser::devtools::kLaunchLogLineBytes, 'l')},
  };
  for (const auto& c : cases) EXPECT_EQ(devtools::launch_log_reason(c.text), c.reason) << c.text;
}

}  // namespace
}  // namespace kel::browser
