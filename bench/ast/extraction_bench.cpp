// Times code-structure extraction against the bare tree-sitter parse of the same text, per
// language, and prints both with the share that extraction adds to the parse (target: at most
// 30%). Each input is the language's sample fixture repeated to about 300 KB; each figure is the
// median of several runs.
//
//   ast_extraction_bench [language ...]     grammar names; all 24 when none is given
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ast/dispatch.h"
#include "ast/parse_code_structure.h"

namespace {

using kel::ast::CodeLanguage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTargetBytes = 300 * 1024;
constexpr int kRuns = 7;

const char* sample_file(CodeLanguage language) {
  static const char* const kFiles[] = {
      "sample.rs",  "sample.py",    "sample.tsx", "sample.js",    "sample.go",  "sample.cs",
      "sample.java", "sample.c",    "sample.cpp", "sample.rb",    "sample.php", "sample.swift",
      "sample.kt",  "sample.scala", "sample.dart", "sample.zig",  "sample.lua", "sample.ex",
      "sample.hs",  "sample.r",     "sample.sh",  "sample.html", "sample.css", "sample.json",
  };
  return kFiles[static_cast<std::size_t>(language)];
}

std::string repeated_sample(CodeLanguage language) {
  std::ifstream in(std::string(KEL_AST_FIXTURES) + "/" + sample_file(language), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string unit = text.str();
  std::string source;
  while (!unit.empty() && source.size() < kTargetBytes) source += unit + "\n";
  return source;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double parse_ms;
  double extract_ms;
  std::size_t symbols;
};

Figures measure(CodeLanguage language, const std::string& source) {
  std::vector<double> parse_times, extract_times;
  std::size_t symbols = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    kel::ast::TreePtr tree = kel::ast::parse_tree(source, language);
    parse_times.push_back(millis_since(start));
    start = Clock::now();
    const kel::ast::CodeStructure structure = kel::ast::dispatch_code_extractor(language, tree.get(), source);
    extract_times.push_back(millis_since(start));
    symbols = structure.symbols.size();
  }
  return {median(parse_times), median(extract_times), symbols};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<CodeLanguage> languages;
  for (int i = 1; i < argc; ++i) {
    const auto language = kel::ast::language_from_grammar_name(argv[i]);
    if (!language) {
      std::fprintf(stderr, "unknown language '%s'\n", argv[i]);
      return 2;
    }
    languages.push_back(*language);
  }
  if (languages.empty()) {
    for (std::size_t i = 0; i < kel::ast::kCodeLanguageCount; ++i) languages.push_back(static_cast<CodeLanguage>(i));
  }
  std::printf("%-11s %8s %10s %12s %9s %9s\n", "language", "KB", "parse ms", "extract ms", "added", "symbols");
  double worst = 0;
  for (CodeLanguage language : languages) {
    const std::string source = repeated_sample(language);
    const Figures f = measure(language, source);
    const double added = 100.0 * f.extract_ms / f.parse_ms;
    worst = std::max(worst, added);
    std::printf("%-11s %8zu %10.2f %12.2f %8.1f%% %9zu\n", std::string(kel::ast::grammar_name(language)).c_str(),
                source.size() / 1024, f.parse_ms, f.extract_ms, added, f.symbols);
  }
  std::printf("largest share added by extraction: %.1f%% (target: at most 30%%)\n", worst);
  return 0;
}
