// JavaScript and TSX: the shared rules run on both grammars; TSX adds its type declarations.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// Both grammars run this table, so a row belongs here only if its expected text holds for each of
// them. Of the five upper-case rows, MAX_SIZE and LIMIT pass; maxSize fails on its lower-case
// letters, A1 on its digit, and VAR because it is bound by var. Exported functions and classes are
// reported without the word export, but an exported constant is not. A documentation comment
// before export is not attached, because it precedes the export statement and not the declaration
// inside it.
const std::vector<testing::OutlineCase> kSharedCases = {
    {"expressions and calls only", "console.log(1);\nfoo(bar);\n", ""},
    {"arrow function bound by const", "const add = (a, b) => {\n  return a + b;\n};\n",
     "Function add = const add = (a, b) => {\\n  return a + b;\\n};\n"},
    {"function expression", "let f = function () {};\n", "Function f = let f = function () {};\n"},
    {"generator expression gives nothing", "const g = function* () {};\n", ""},
    {"upper-case constants",
     "const MAX_SIZE = 10;\nlet LIMIT = 2;\nconst maxSize = 1;\nconst A1 = 1;\nvar VAR = 1;\n",
     "Constant MAX_SIZE = const MAX_SIZE = 10;\nConstant LIMIT = let LIMIT = 2;\n"},
    {"two declarators share signature", "const A = 1, B = 2;\n",
     "Constant A = const A = 1, B = 2;\nConstant B = const A = 1, B = 2;\n"},
    {"require is never an import",
     "const FS = require('fs');\nconst fs = require('fs');\nmodule.exports = {};\n",
     "Constant FS = const FS = require('fs');\n"},
    {"exports",
     "export function f() {}\nexport class C {}\nexport const X = 1;\nexport { a } from './a';\n",
     "Function f = function f()\nClass C = class C\n"},
    {"default exports of anonymous things",
     "export default function () {}\nexport default class {}\nexport default 1;\n", ""},
    {"import whole text", "import x, { y } from \"m\";\n", "import import x, { y } from \"m\";\n"},
    {"class with constructor and method",
     "class A extends B {\n  field = 1;\n  constructor() { super(); }\n  run(x) {}\n}\n",
     "Class A = class A extends B\n  Method constructor ^A = constructor()\n  Method run ^A = "
     "run(x)\n"},
    {"generator declaration gives nothing", "function* gen() {}\n", ""},
    {"doc comment forms", "/** Doc. */\nfunction f() {}\n// no\nfunction g() {}\n",
     "Function f = function f() # /** Doc. */\nFunction g = function g()\n"},
    {"exported declarations have no doc", "/** Doc. */\nexport function f() {}\n",
     "Function f = function f()\n"},
};

// A failure is reported with the row's own description, so the same row failing here and in the
// TSX test points to a shared rule, and failing in one alone points to that grammar.
TEST(JavaScriptExtractor, SharedRules) {
  testing::expect_outlines(CodeLanguage::JavaScript, kSharedCases);
}

TEST(TsxExtractor, SharedRules) {
  testing::expect_outlines(CodeLanguage::Tsx, kSharedCases);
}

// These rows need syntax that plain JavaScript lacks. Type declarations are found only when they
// stand bare at the top level: the same interface, type or enum behind export gives an empty
// outline. In a class, the abstract method signature is passed over and only run, which has a
// body, is listed, its return type kept in the signature.
TEST(TsxExtractor, TypeDeclarations) {
  testing::expect_outlines(
      CodeLanguage::Tsx,
      {
          {"interface up to its body", "interface A extends B {\n  x: number;\n}\n",
           "Interface A = interface A extends B\n"},
          {"type alias whole text", "type Id = string | number;\n",
           "TypeAlias Id = type Id = string | number;\n"},
          {"enum", "/** Modes. */\nenum Mode { A, B }\n",
           "Enum Mode = enum Mode # /** Modes. */\n"},
          {"exported type declarations give nothing",
           "export interface I {}\nexport type T = 1;\nexport enum E { A }\n", ""},
          {"abstract classes, overloads and namespaces give nothing",
           "abstract class A {}\nfunction f(a: string): void;\nnamespace N { export function g() "
           "{} }\ndeclare module \"m\" { function h(): void; }\n",
           ""},
          {"typed method signature",
           "class C {\n  abstract m(): void;\n  run(): number { return 1; }\n}\n",
           "Class C = class C\n  Method run ^C = run(): number\n"},
          {"JSX component", "const App = () => <div />;\n",
           "Function App = const App = () => <div />;\n"},
      });
}

// An empty outline is a stronger result than it looks: outline_of returns "<no tree>" when parsing
// fails, so "" shows that a tree was built and nothing in it was reported.
TEST(JavaScriptExtractor, TypeDeclarationsAreNotJavaScript) {
  // The JavaScript grammar reads these as errors; none becomes a symbol.
  EXPECT_EQ(testing::outline_of(CodeLanguage::JavaScript, "enum Mode { A }\n"), "");
}

}  // namespace
}  // namespace kel::ast
