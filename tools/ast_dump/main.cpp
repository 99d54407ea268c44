// ast_dump --lang <name> <file>: prints the code structure extracted from a file as indented
// JSON. <name> is a grammar name: rust, python, tsx, javascript, go, c_sharp, java, c, cpp, ruby,
// php, swift, kotlin, scala, dart, zig, lua, elixir, haskell, r, bash, html, css or json.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "ast/parse_code_structure.h"
#include "structure_json.h"

namespace {

int usage() {
  std::cerr << "usage: ast_dump --lang <name> <file>\nnames:";
  for (std::size_t i = 0; i < kel::ast::kCodeLanguageCount; ++i) {
    std::cerr << ' ' << kel::ast::grammar_name(static_cast<kel::ast::CodeLanguage>(i));
  }
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--lang") return usage();
  const auto language = kel::ast::language_from_grammar_name(argv[2]);
  if (!language) {
    std::cerr << "ast_dump: unknown language '" << argv[2] << "'\n";
    return usage();
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "ast_dump: cannot read " << argv[3] << '\n';
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto structure = kel::ast::parse_code_structure(source, *language);
  if (!structure) {
    std::cerr << "ast_dump: the " << argv[2] << " grammar gave no tree\n";
    return 1;
  }
  kel::json::Writer writer(kel::json::Style::pretty);
  kel::ast::write_code_structure(writer, *structure);
  std::cout << writer.text() << '\n';
  return 0;
}
