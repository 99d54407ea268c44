// Times code-structure extraction against the bare tree-sitter parse of the same text, per
// language, and prints both with the share that extraction adds to the parse (target: at most
// 30%). Each input is the language's sample fixture repeated to about 300 KB (lines that a file
// may hold only once, such as a package header, only in the first copy); each figure is the
// median of several runs, in CPU time of the measuring thread, so that other load on the machine
// does not count.
//
//   ast_extraction_bench [language ...]     grammar names; all 24 when none is given
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ast/dispatch.h"
#include "ast/parse_code_structure.h"

namespace {

using kel::ast::CodeLanguage;

constexpr std::size_t kTargetBytes = 300 * 1024;
constexpr int kRuns = 7;

struct Sample {
  const char* file;
  std::initializer_list<std::string_view> once_only;  // line prefixes kept in the first copy only
};

// Indexed by CodeLanguage.
const Sample kSamples[] = {
    {"sample.rs", {}},
    {"sample.py", {}},
    {"sample.tsx", {}},
    {"sample.js", {}},
    {"sample.go", {}},
    {"sample.cs", {}},
    {"sample.java", {}},
    {"sample.c", {}},
    {"sample.cpp", {}},
    {"sample.rb", {}},
    {"sample.php", {"<?php"}},
    {"sample.swift", {}},
    {"sample.kt", {"package ", "import "}},
    {"sample.scala", {}},
    {"sample.dart", {"import ", "export "}},
    {"sample.zig", {}},
    {"sample.lua", {}},
    {"sample.ex", {}},
    {"sample.hs", {"module ", "import "}},
    {"sample.r", {}},
    {"sample.sh", {}},
    {"sample.html", {}},
    {"sample.css", {}},
    {"sample.json", {}},
};

std::string without_once_only_lines(const std::string& unit, const Sample& sample) {
  std::string kept;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    bool once = false;
    for (std::string_view prefix : sample.once_only)
      once = once || std::string_view(line).starts_with(prefix);
    if (!once) kept += line + "\n";
  }
  return kept;
}

std::string repeated_sample(CodeLanguage language) {
  const Sample& sample = kSamples[static_cast<std::size_t>(language)];
  std::ifstream in(std::string(KEL_AST_FIXTURES) + "/" + sample.file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  const std::string unit = without_once_only_lines(source, sample);
  while (!unit.empty() && source.size() < kTargetBytes) source += "\n" + unit;
  return source;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double thread_cpu_millis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figures {
  double parse_ms;
  double extract_ms;
  std::size_t symbols;
  bool clean;  // the parse found no syntax error
};

Figures measure(CodeLanguage language, const std::string& source) {
  std::vector<double> parse_times, extract_times;
  std::size_t symbols = 0;
  bool clean = true;
  for (int run = 0; run < kRuns; ++run) {
    double start = thread_cpu_millis();
    kel::ast::TreePtr tree = kel::ast::parse_tree(source, language);
    parse_times.push_back(thread_cpu_millis() - start);
    start = thread_cpu_millis();
    const kel::ast::CodeStructure structure =
        kel::ast::dispatch_code_extractor(language, tree.get(), source);
    extract_times.push_back(thread_cpu_millis() - start);
    symbols = structure.symbols.size();
    clean = !ts_node_has_error(ts_tree_root_node(tree.get()));
  }
  return {median(parse_times), median(extract_times), symbols, clean};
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
    for (std::size_t i = 0; i < kel::ast::kCodeLanguageCount; ++i)
      languages.push_back(static_cast<CodeLanguage>(i));
  }
  std::printf("%-11s %8s %10s %12s %9s %9s %7s\n", "language", "KB", "parse ms", "extract ms",
              "added", "symbols", "clean");
  double worst = 0;
  for (CodeLanguage language : languages) {
    const std::string source = repeated_sample(language);
    const Figures f = measure(language, source);
    const double added = 100.0 * f.extract_ms / f.parse_ms;
    worst = std::max(worst, added);
    std::printf("%-11s %8zu %10.2f %12.2f %8.1f%% %9zu %7s\n",
                std::string(kel::ast::grammar_name(language)).c_str(), source.size() / 1024,
                f.parse_ms, f.extract_ms, added, f.symbols, f.clean ? "yes" : "no");
  }
  std::printf("largest share added by extraction: %.1f%% (target: at most 30%%)\n", worst);
  return 0;
}
