// Ruby and PHP: classes, modules and namespaces as containers; requires and use declarations.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A require counts at the top level and gives its path without quotes or parentheses. A method
// with a body is cut after its parameters, as in "def two(x)", while an empty one keeps its text
// through "end". A def on self is a Method even with no class around it.
TEST(RubyExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Ruby,
      {
          {"require forms", "require 'json'\nrequire('set')\nrequire_relative \"../lib/a\"\n",
           "import json\nimport set\nimport ../lib/a\n"},
          {"require inside a class is not an import", "class A\n  require 'x'\nend\n",
           "Class A = class A\n"},
          {"class with superclass and methods",
           "class A < B\n  def one; end\n  def two(x)\n    x\n  end\nend\n",
           "Class A = class A < B\n  Method one ^A = def one; end\n  Method two ^A = def two(x)\n"},
          {"empty class on one line", "class Empty; end\n", "Class Empty = class Empty; end\n"},
          {"module holding a class", "module M\n  class C\n  end\nend\n",
           "Module M = module M\n  Class C ^M = class C\n"},
          {"empty methods keep their whole text", "def run\nend\ndef self.start\nend\n",
           "Function run = def run\\nend\nMethod start = def self.start\\nend\n"},
          {"constants", "LIMIT = 5\nlimit = 5\n@x = 1\nclass A\n  MAX = 2\nend\n",
           "Constant LIMIT = LIMIT = 5\nClass A = class A\n  Constant MAX ^A = MAX = 2\n"},
          {"singleton class block is not entered",
           "class A\n  class << self\n    def hidden; end\n  end\nend\n", "Class A = class A\n"},
      });
}

// After an unbraced namespace, the declarations that follow come out both as its children and at
// the top level, so class A appears once with ^App and once without, and its use line gives two
// imports. A braced namespace lists its contents once. Headers stop before the opening brace,
// except that an enum keeps its first line, brace included.
TEST(PhpExtractor, Declarations) {
  // A property statement gives one Constant per variable, dollar sign kept, and each repeats the
  // whole statement without its semicolon.
  testing::expect_outlines(
      CodeLanguage::Php,
      {
          {"braced namespace",
           "<?php\nnamespace App {\n  class A {\n    function f() {}\n    function g() {}\n  "
           "}\n}\n",
           "Module App = namespace App\n  Class A ^App = class A\n    Method f ^A = function f()\n "
           "   Method g ^A = function g()\n"},
          {"unbraced namespace lists what follows twice",
           "<?php\nnamespace App;\nuse X\\Y;\nclass A {}\n",
           "Module App = namespace App\n  Class A ^App = class A\nClass A = class A\nimport use "
           "X\\Y;\nimport use X\\Y;\n"},
          {"anonymous namespace", "<?php\nnamespace {\n  function f() {}\n}\n",
           "Module (anonymous) = namespace (anonymous)\n  Function f ^(anonymous) = function "
           "f()\n"},
          {"enum has its first line and no children",
           "<?php\nenum Suit: string {\n  case H = 'h';\n}\n", "Enum Suit = enum Suit: string {\n"},
          {"abstract method and properties",
           "<?php\nabstract class A {\n  abstract function f(int $x);\n  public $a, $b = 2;\n}\n",
           "Class A = abstract class A\n  Method f ^A = abstract function f(int $x)\n  Constant $a "
           "^A = public $a, $b = 2\n"
           "  Constant $b ^A = public $a, $b = 2\n"},
          {"constants each span their element", "<?php\nconst A = 1, B = 2;\n",
           "Constant A = const A = 1, B = 2\nConstant B = const A = 1, B = 2\n"},
          {"text outside the tags", "<h1>Title</h1>\n", ""},
          {"trait and interface", "<?php\ntrait T {}\ninterface I {}\n",
           "Trait T = trait T\nInterface I = interface I\n"},
      });
}

// Both constants print the same header, so the outline cannot tell their positions apart; this
// checks the spans directly.
TEST(PhpExtractor, ConstantsSpanTheirOwnElement) {
  const auto structure = testing::structure_of(CodeLanguage::Php, "<?php\nconst A = 1, B = 2;\n");
  // The size must hold before the two elements are indexed below.
  ASSERT_EQ(structure.symbols.size(), 2u);
  // The opening tag with its line feed takes 6 bytes and "const " another 6, so A starts at byte
  // 12. "A = 1, " is 7 bytes long, which puts B at 19.
  EXPECT_EQ(structure.symbols[0].span.start_byte, 12u);
  EXPECT_EQ(structure.symbols[1].span.start_byte, 19u);
}

}  // namespace
}  // namespace kel::ast
