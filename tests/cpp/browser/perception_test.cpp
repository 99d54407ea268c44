// Perception of accessibility snapshots and the observation summary, on
// small hand-made node lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browser/perception/pipeline.h"
#include "browser/perception/render_observation.h"

namespace kel::browser {
namespace {

// The default box is larger than the minimum size and lies away from the origin, so a node built
// without bounds passes the size check and scores without the loss that boxes at 0, 0 show in the
// scoring test.
AccessibilityNode node(std::string id, std::string role, std::optional<std::string> name,
                       Bounds bounds = {100, 100, 50, 20}) {
  AccessibilityNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.bounds = bounds;
  return n;
}

// Everything except the nodes is the same on each call, so two fingerprints taken through this
// helper can differ only because of the node list.
PagePerception perceive(const std::vector<AccessibilityNode>& nodes) {
  return perceive_page(PerceptionPipeline{}, "", nodes, "http://127.0.0.1/", {1.0, 1280, 720})
      .value();
}

TEST(ElementKind, MapsRolesAfterLowerCasing) {
  struct Case {
    const char* role;
    const char* name;
    int group;
  };
  // A role is matched as a whole once lower-cased: WebArea is a container, while RootWebArea
  // matches nothing and becomes "other:" plus its lower-cased text. The last row shows that
  // lower-casing reaches beyond ASCII, and the empty role gives a bare "other:".
  const Case cases[] = {
      {"button", "button", 0},
      {"PushButton", "button", 0},
      {"ComboBox", "text_input", 0},
      {"searchfield", "text_input", 0},
      // Chromium's roles of form fields and toggles.
      {"searchbox", "text_input", 0},
      {"spinbutton", "text_input", 0},
      {"Date", "text_input", 0},
      {"DateTime", "text_input", 0},
      {"InputTime", "text_input", 0},
      {"switch", "checkbox", 0},
      {"slider", "slider", 0},
      {"ColorWell", "button", 0},
      {"DisclosureTriangle", "button", 0},
      {"PopUpButton", "dropdown", 0},
      {"MenuBar", "menu", 1},
      {"menuitemcheckbox", "menu_item", 0},
      {"Tab", "tab", 0},
      {"alertdialog", "dialog", 1},
      {"img", "image", 1},
      {"StaticText", "text", 1},
      {"WebArea", "container", 1},
      {"gridcell", "table_cell", 1},
      {"RootWebArea", "other:rootwebarea", 1},
      {"", "other:", 1},
      {"ÄRIA", "other:äria", 1},
  };
  for (const Case& c : cases) {
    const ElementKind kind = element_kind_from_role(c.role);
    EXPECT_EQ(element_kind_name(kind), c.name) << c.role;
    EXPECT_EQ(element_rank_group(kind), c.group) << c.role;
    // Group 0 and being interactive must stay the same thing. Ranking puts group 0 first, so a
    // kind that had one without the other would be listed in the wrong part of the page.
    EXPECT_EQ(is_interactive_kind(kind), c.group == 0) << c.role;
  }
}

TEST(Perception, CandidatesNeedSizeAndNamedLayoutContainers) {
  const PerceptionPipeline pipeline;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    AccessibilityNode node;
    bool candidate;
  };
  // Width and height must each reach 1.0, with the limit itself allowed: 0.99 by 50 fails although
  // one side is long. A NaN size is kept. A missing name drops only the plain layout roles, in any
  // letter case, so an unnamed button or RootWebArea stays a candidate.
  const Case cases[] = {
      {node("ax_0", "button", std::nullopt, {5, 5, 1.0, 1.0}), true},
      {node("ax_1", "button", "b", {5, 5, 0.99, 50}), false},
      {node("ax_2", "button", "b", {5, 5, 50, 0}), false},
      {node("ax_3", "button", "b", {5, 5, nan, nan}), true},
      {node("ax_4", "GENERIC", std::nullopt), false},
      {node("ax_5", "Generic", "named"), true},
      {node("ax_6", "section", std::nullopt), false},
      {node("ax_7", "RootWebArea", std::nullopt), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_candidate_node(pipeline, c.node), c.candidate) << c.node.id;
}

TEST(Perception, ScoresInSinglePrecision) {
  struct Case {
    AccessibilityNode node;
    bool disabled;
    float confidence;
  };
  // The expected values come from fixed losses. A named button has 0.97; without a name it loses
  // 0.05, and at the origin another 0.15, which gives 0.77. A named generic starts at 0.92 and
  // also falls to 0.77 at the origin, where -0.0 compares equal to 0. Being disabled costs 0.05.
  const Case cases[] = {
      {node("ax_0", "button", "Go"), false, 0.97f},
      {node("ax_1", "button", std::nullopt), false, 0.92f},
      {node("ax_2", "button", std::nullopt, {0, 0, 8, 8}), false, 0.77f},
      {node("ax_3", "generic", "box", {0, -0.0, 5, 5}), false, 0.77f},
      {node("ax_4", "generic", "box"), false, 0.92f},
      {node("ax_5", "button", "Go"), true, 0.92f},
  };
  // Each case is copied because the array is const and the disabled flag has to be set on its node
  // before scoring.
  for (Case c : cases) {
    c.node.disabled = c.disabled;
    const PageElement element = score_element(c.node);
    EXPECT_FLOAT_EQ(element.confidence, c.confidence) << c.node.id;
    EXPECT_EQ(element.enabled, !c.disabled);
    EXPECT_EQ(element.node_id, c.node.id);
    // Scoring leaves the id empty, since an id stands for a place in the ranking and that is known
    // only once all elements have been sorted.
    EXPECT_TRUE(element.id.empty());
  }
}

TEST(Perception, RanksStablyByGroupThenPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The heading is highest on the page at y 10 yet comes last, because the group is compared
  // before the position. Among the buttons and links y is compared before x, so Low at 5, 500
  // follows Far at 300, 100. Near and Twin share a position and keep their snapshot order.
  const auto perception = perceive({
      node("ax_1", "heading", "Title", {10, 10, 100, 20}),
      node("ax_2", "button", "Far", {300, 100, 40, 20}),
      node("ax_3", "button", "Near", {20, 100, 40, 20}),
      node("ax_4", "link", "Low", {5, 500, 40, 20}),
      node("ax_5", "button", "NaN y", {1, nan, 40, 20}),
      node("ax_6", "button", "Twin", {20, 100, 40, 20}),
  });
  std::vector<std::string> order;
  for (const auto& element : perception.elements) order.push_back(*element.node_id);
  // The NaN y counts as equal to every y, so only x and snapshot order place it.
  const std::vector<std::string> expected = {"ax_5", "ax_3", "ax_6", "ax_2", "ax_4", "ax_1"};
  EXPECT_EQ(order, expected);
  // Ids number the ranked order and not the snapshot, so el_0 is ax_5 here although that node was
  // passed fifth.
  for (std::size_t i = 0; i < perception.elements.size(); ++i)
    EXPECT_EQ(perception.elements[i].id, "el_" + std::to_string(i));
}

TEST(Perception, FindsElementsByWholeId) {
  std::vector<AccessibilityNode> nodes;
  // Twelve buttons on one row with rising x keep their order when ranked, so el_10 is ax_10. More
  // than ten are needed to have an id, el_1, that is also the beginning of another one.
  for (int i = 0; i < 12; ++i)
    nodes.push_back(node("ax_" + std::to_string(i), "button", "b", {double(i), 10, 20, 20}));
  const auto perception = perceive(nodes);
  ASSERT_NE(find_element_by_id(perception, "el_10"), nullptr);
  EXPECT_EQ(find_element_by_id(perception, "el_10")->node_id, "ax_10");
  EXPECT_EQ(find_element_by_id(perception, "el_1")->node_id, "ax_1");
  // With twelve elements the last id is el_11, so el_12 is one past the end. This lookup, the bare
  // prefix and a lookup on an empty page all give a null pointer.
  EXPECT_EQ(find_element_by_id(perception, "el_12"), nullptr);
  EXPECT_EQ(find_element_by_id(perception, "el_"), nullptr);
  EXPECT_EQ(find_element_by_id(perceive({}), "el_0"), nullptr);
}

TEST(Perception, CollectsTextBlocksUnchanged) {
  // Two of the five nodes survive. The unnamed heading has no text, the label has no width and a
  // button is not a text role. The repeated text stays, with its spaces: trimming and removing
  // duplicates are left to render_observation.
  const auto blocks = collect_text_blocks({
      node("ax_0", "StaticText", "  spaced  "),
      node("ax_1", "heading", std::nullopt),
      node("ax_2", "label", "zero", {0, 0, 0, 10}),
      node("ax_3", "button", "not text"),
      node("ax_4", "statictext", "  spaced  "),
  });
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "  spaced  ");
  EXPECT_EQ(blocks[1].text, "  spaced  ");
}

TEST(Perception, DetectsSignals) {
  struct Case {
    std::vector<AccessibilityNode> nodes;
    bool modal, cookie, error, loading;
    std::optional<std::string> page_type;
  };
  // Words are found in any letter case and inside longer text, so "No errors were found" sets the
  // error signal. An alertdialog counts as modal but not as an error, and an alert the other way
  // round. Where two nodes suggest different page types, the earlier node decides: "SIGN IN"
  // before "Checkout" gives login, "Place order" before "password" gives checkout.
  const Case cases[] = {
      {{}, false, false, false, false, std::nullopt},
      {{node("a", "AlertDialog", std::nullopt)}, true, false, false, false, std::nullopt},
      {{node("a", "region", "We use COOKIES")}, false, true, false, false, std::nullopt},
      {{node("a", "alert", std::nullopt)}, false, false, true, false, std::nullopt},
      {{node("a", "text", "No errors were found")}, false, false, true, false, std::nullopt},
      {{node("a", "progressbar", std::nullopt)}, false, false, false, true, std::nullopt},
      {{node("a", "text", "SIGN IN"), node("b", "text", "Checkout")},
       false,
       false,
       false,
       false,
       "login"},
      {{node("a", "text", "Place order"), node("b", "text", "password")},
       false,
       false,
       false,
       false,
       "checkout"},
      {{node("a", "text", "Results for shoes")}, false, false, false, false, "search_results"},
  };
  for (const Case& c : cases) {
    const PageSignals s = detect_page_signals(c.nodes);
    EXPECT_EQ(s.modal, c.modal);
    EXPECT_EQ(s.cookie_banner, c.cookie);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.loading, c.loading);
    EXPECT_EQ(s.page_type, c.page_type);
    EXPECT_EQ(s.score, 0.0f);
  }
}

TEST(Perception, FingerprintsContentNotIdentity) {
  const auto empty = perceive({});
  // The exact value is pinned so that a change in how a page without nodes is hashed fails here,
  // even when repeated calls still agree with each other.
  EXPECT_EQ(empty.fingerprint, "234acaf819081c74292eb7f55d126bd7c7bd7eac6276613c17492578546d39e4");
  EXPECT_TRUE(empty.elements.empty());
  EXPECT_TRUE(empty.text_blocks.empty());

  const std::vector<AccessibilityNode> nodes = {node("ax_0", "button", "Go"),
                                                node("ax_1", "heading", "Hello")};
  const auto first = perceive(nodes);
  const auto second = perceive(nodes);
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  // The perception id is new on each call, so two views of an unchanged page can be matched by
  // fingerprint but not by id.
  EXPECT_NE(first.perception_id, second.perception_id);
  EXPECT_EQ(first.perception_id.size(), 36u);
  EXPECT_EQ(first.fingerprint.size(), 64u);

  // Each variant starts from a fresh copy of the nodes and changes one thing. The shift cannot
  // alter the ranking either, because the button and the heading are in different groups.
  auto moved = nodes;
  moved[0].bounds.x += 3;  // bounds alone do not count
  EXPECT_EQ(perceive(moved).fingerprint, first.fingerprint);
  auto renamed = nodes;
  renamed[1].name = "Hello!";
  EXPECT_NE(perceive(renamed).fingerprint, first.fingerprint);
  auto focused = nodes;
  focused[0].focused = true;
  EXPECT_NE(perceive(focused).fingerprint, first.fingerprint);
}

// Builds the perception without the pipeline: nothing is filtered, scored or sorted, and ids
// follow the order given. That lets the rendering tests pass in elements such as a button of zero
// width, which perceive would have dropped.
PagePerception with_elements(std::vector<PageElement> elements, PageSignals signals = {}) {
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i].id = "el_" + std::to_string(i);
  return new_page_perception("u", std::move(elements), {}, std::move(signals), {});
}

PageElement element(std::string role, std::optional<std::string> name,
                    Bounds bounds = {1, 1, 9, 9}) {
  PageElement e;
  e.kind = element_kind_from_role(role);
  e.name = std::move(name);
  e.bounds = bounds;
  return e;
}

TEST(RenderObservation, EmptyPageAndWarningOrder) {
  EXPECT_EQ(render_observation(with_elements({})),
            "\n## Visible Text\n\n## Interactive Elements\n");
  // Warning lines have a fixed order, modal, cookie banner, loading. The error signal adds no
  // line, here or on its own below, and neither does the page type. The blank line before the
  // first heading is there even when no warning precedes it.
  PageSignals all;
  all.modal = all.cookie_banner = all.loading = all.error = true;
  EXPECT_EQ(render_observation(with_elements({}, all)),
            "\u26A0 Modal dialog present\n\u26A0 Cookie banner present\n\u23F3 Page loading...\n"
            "\n## Visible Text\n\n## Interactive Elements\n");
  PageSignals error_only;
  error_only.error = true;
  error_only.page_type = "login";
  EXPECT_EQ(render_observation(with_elements({}, error_only)),
            "\n## Visible Text\n\n## Interactive Elements\n");
}

TEST(RenderObservation, VisibleTextTrimsDeduplicatesAndCuts) {
  // Text of up to 80 bytes is printed whole. At 81 bytes it is cut to 77 and "..." brings it back
  // to 80. In the third string the cut would fall inside the 3-byte character, so it moves back to
  // byte 76 and no broken UTF-8 is printed.
  const std::string b80(80, 'b');
  const std::string b81(81, 'c');
  // 76 ASCII bytes then a 3-byte character across byte 77.
  const std::string straddle = std::string(76, 'd') + "\u20AC" + "tail";
  auto disabled = element("button", "Off");
  disabled.enabled = false;
  // Duplicates are compared after trimming and with letter case, so " Hello " and "Hello" give one
  // line and "hello" another. The shortest text kept is two bytes: "x" goes, the two-byte accented
  // letter stays. The disabled button and the one without width cannot be used, so they appear as
  // text and the element list stays empty.
  const auto text = render_observation(with_elements({
      element("heading", " Hello "),
      element("heading", "Hello"),
      element("heading", "hello"),
      element("heading", "x"),
      element("heading", "\u00E9"),
      element("heading", b80),
      element("heading", b81),
      element("heading", straddle),
      element("RootWebArea", "Page"),
      element("menu", "Main menu"),
      disabled,
      element("button", "Zero", {1, 1, 0, 9}),
  }));
  EXPECT_EQ(text,
            "\n## Visible Text\n"
            "  (text) Hello\n"
            "  (text) hello\n"
            "  (text) \u00E9\n"
            "  (text) " +
                b80 +
                "\n"
                "  (text) " +
                std::string(77, 'c') +
                "...\n"
                "  (text) " +
                std::string(76, 'd') +
                "...\n"
                "  (other:rootwebarea) Page\n"
                "  (menu) Main menu\n"
                "  (button) Off\n"
                "  (button) Zero\n"
                "\n## Interactive Elements\n");
}

TEST(RenderObservation, ElementLinesNamesAndStates) {
  // Names have a limit of 40 bytes. The 42-byte name would be cut at 37, in the middle of the
  // first accented letter, so only the 36 plain letters remain before the dots.
  const std::string n40(40, 'n');
  const std::string straddle = std::string(36, 'm') + "\u00E9\u00E9\u00E9";  // 42 bytes
  auto focused = element("textbox", " padded ");
  focused.focused = true;
  // States print in the order focused, checked, expanded, whatever order they were set in. An
  // unnamed element gets no quotes, and a box whose checked state is false prints no state at all.
  auto checked = element("checkbox", std::nullopt);
  checked.checked = true;
  checked.expanded = true;
  checked.focused = true;
  auto unchecked = element("checkbox", "c");
  unchecked.checked = false;
  const auto text = render_observation(with_elements({
      element("button", n40),
      element("link", straddle),
      focused,
      checked,
      unchecked,
  }));
  // The heading with its line break is 24 characters long, so what remains begins at the first
  // element line. Unlike the visible text, names here keep their outer spaces.
  const std::string elements = text.substr(text.find("## Interactive Elements\n") + 24);
  EXPECT_EQ(elements, "[el_0] button \"" + n40 +
                          "\"\n"
                          "[el_1] link \"" +
                          std::string(36, 'm') +
                          "...\"\n"
                          "[el_2] text_input \" padded \" focused\n"
                          "[el_3] checkbox focused checked expanded\n"
                          "[el_4] checkbox \"c\"\n");
}

TEST(RenderObservation, ListsFiftyElementsThenCountsTheRest) {
  // Fifty elements fit exactly and must bring no closing line, not even one that counts 0 more.
  // With 51 and 53 the list still ends at el_49 and the closing line counts 1 and 3.
  for (std::size_t count : {50u, 51u, 53u}) {
    std::vector<PageElement> buttons(count, element("button", std::nullopt));
    const auto text = render_observation(with_elements(buttons));
    EXPECT_NE(text.find("[el_49] button\n"), std::string::npos);
    EXPECT_EQ(text.find("[el_50]"), std::string::npos);
    const std::string more =
        "\n  ... and " + std::to_string(count - 50) + " more interactive elements\n";
    // The length is checked first because the subtraction is unsigned: for a text shorter than the
    // closing line it would wrap to a huge position and compare would throw.
    const bool has_more = text.size() >= more.size() &&
                          text.compare(text.size() - more.size(), more.size(), more) == 0;
    EXPECT_EQ(has_more, count > 50) << count;
  }
}

}  // namespace
}  // namespace kel::browser
