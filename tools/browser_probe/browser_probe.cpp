// browser_probe: drives the Chromium backend from the command line.
//
//   browser_probe [--width W --height H] [--headed] <url> <command>...
//
// Opens <url>, then runs the commands in order, printing one line each:
//   snapshot              the accessibility snapshot as JSON
//   title | url           the page's title or cached URL
//   screenshot FILE       writes the PNG to FILE
//   click ID              clicks the node (take a snapshot first)
//   type ID TEXT          types TEXT into the node
//   key KEY [MOD...]      presses KEY with Shift, Control, Alt or Meta
//   scroll DY             turns the wheel by DY pixels
//   wait COND MS          COND: page_loaded, url_changed, text:TEXT or name:NAME
// Stops at the first failing command with its error text and exit code 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/chromium_backend.h"
#include "core/async/async.h"

namespace {

using namespace kel::browser;
using nlohmann::json;

struct Args {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool headless = true;
  std::string url;
  std::vector<std::string> commands;
};

[[noreturn]] void usage() {
  std::cerr << "usage: browser_probe [--width W --height H] [--headed] <url> <command>...\n";
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args args;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--width" || arg == "--height") && i + 1 < argc)
      (arg == "--width" ? args.width : args.height) = std::stoul(argv[++i]);
    else if (arg == "--headed")
      args.headless = false;
    else
      break;
  }
  if (i >= argc) usage();
  args.url = argv[i++];
  for (; i < argc; ++i) args.commands.push_back(argv[i]);
  return args;
}

json node_json(const AccessibilityNode& node) {
  json out = {{"id", node.id},
              {"role", node.role},
              {"children", node.children},
              {"bounds",
               {{"x", node.bounds.x},
                {"y", node.bounds.y},
                {"width", node.bounds.width},
                {"height", node.bounds.height}}}};
  if (node.name) out["name"] = *node.name;
  if (node.value) out["value"] = *node.value;
  return out;
}

WaitCondition parse_condition(const std::string& text) {
  if (text.rfind("text:", 0) == 0) return {WaitCondition::Kind::a11y_contains_text, text.substr(5)};
  if (text.rfind("name:", 0) == 0) return {WaitCondition::Kind::element_with_name, text.substr(5)};
  if (text == "url_changed") return {WaitCondition::Kind::url_changed, ""};
  if (text == "page_loaded") return {WaitCondition::Kind::page_loaded, ""};
  usage();
}

// Runs the command at `commands[at]`, consuming its operands; prints its line.
kel::async::Task<BrowserResult<void>> run_command(ChromiumBackend& backend,
                                                  const std::vector<std::string>& commands,
                                                  std::size_t& at) {
  static const std::map<std::string, KeyModifier> modifiers = {{"Shift", KeyModifier::Shift},
                                                               {"Control", KeyModifier::Control},
                                                               {"Alt", KeyModifier::Alt},
                                                               {"Meta", KeyModifier::Meta}};
  auto operand = [&]() -> std::string {
    if (at + 1 >= commands.size()) usage();
    return commands[++at];
  };
  const std::string name = commands[at];
  if (name == "snapshot") {
    auto tree = co_await backend.get_accessibility_tree();
    if (!tree) co_return kel::Err(tree.error());
    json nodes = json::array();
    for (const auto& node : *tree) nodes.push_back(node_json(node));
    std::cout << nodes.dump() << "\n";
  } else if (name == "title") {
    auto title = co_await backend.get_title();
    if (!title) co_return kel::Err(title.error());
    std::cout << *title << "\n";
  } else if (name == "url") {
    std::cout << backend.get_url().value() << "\n";
  } else if (name == "screenshot") {
    const std::string file = operand();
    auto png = co_await backend.screenshot();
    if (!png) co_return kel::Err(png.error());
    std::ofstream(file, std::ios::binary) << *png;
    std::cout << "wrote " << png->size() << " bytes to " << file << "\n";
  } else if (name == "click") {
    if (auto done = co_await backend.click(operand()); !done) co_return done;
    std::cout << "clicked\n";
  } else if (name == "type") {
    const std::string id = operand();
    if (auto done = co_await backend.type_text(id, operand()); !done) co_return done;
    std::cout << "typed\n";
  } else if (name == "key") {
    const std::string key = operand();
    std::vector<KeyModifier> held;
    while (at + 1 < commands.size() && modifiers.count(commands[at + 1]))
      held.push_back(modifiers.at(commands[++at]));
    if (auto done = co_await backend.press_key(key, held); !done) co_return done;
    std::cout << "pressed\n";
  } else if (name == "scroll") {
    if (auto done = co_await backend.scroll(std::stoi(operand())); !done) co_return done;
    std::cout << "scrolled\n";
  } else if (name == "wait") {
    const WaitCondition condition = parse_condition(operand());
    auto met = co_await backend.wait_for(condition, std::stoull(operand()));
    if (!met) co_return kel::Err(met.error());
    std::cout << (*met ? "met" : "timed out") << "\n";
  } else {
    usage();
  }
  co_return BrowserResult<void>{};
}

kel::async::Task<int> probe(Args args) {
  auto launched = co_await launch_chromium_backend(args.width, args.height, args.headless);
  if (!launched) {
    std::cerr << launched.error().display() << "\n";
    co_return 1;
  }
  auto backend = *launched;
  int code = 0;
  if (auto opened = co_await backend->navigate(args.url); !opened) {
    std::cerr << opened.error().display() << "\n";
    code = 1;
  }
  for (std::size_t at = 0; code == 0 && at < args.commands.size(); ++at) {
    auto done = co_await run_command(*backend, args.commands, at);
    if (!done) {
      std::cerr << done.error().display() << "\n";
      code = 1;
    }
  }
  co_await backend->close();
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  auto code = kel::async::block_on(probe(parse_args(argc, argv)));
  if (!code.ok()) {
    std::cerr << code.error() << "\n";
    return 1;
  }
  return *code;
}
