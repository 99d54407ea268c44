// Scala and Dart: templates and classes as containers, packages, directives.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A packaging block takes everything after the keyword as its name, braces and line feeds
// included, and class B inside it gets no entry of its own. A def is listed when it has a body, so
// "def a: Int" in the trait is absent while "def b: Int = 1" appears, cut after the equals sign. A
// value keeps its first line, even when that ends inside a tuple.
TEST(ScalaExtractor, Declarations) {
  // The container is the nearest one: m shows ^C, not ^O, although C itself sits in O.
  testing::expect_outlines(
      CodeLanguage::Scala,
      {
          {"package and imports", "package a.b\nimport x.y.{A, B => C}\n",
           "Module a.b = package a.b\nimport x.y.{A, B => C}\n"},
          {"packaging block is one module, not entered", "package a {\n  class B\n}\n",
           "Module a {\\n  class B\\n} = package a {\\n  class B\\n}\n"},
          {"function outside and inside an object",
           "def f(x: Int): Int = x\nobject O {\n  def g(): Unit = {}\n}\n",
           "Function f = def f(x: Int): Int =\nClass O = object O\n  Method g ^O = def g(): Unit "
           "=\n"},
          {"abstract method in a trait is not listed",
           "trait T {\n  def a: Int\n  def b: Int = 1\n  val c = 2\n}\n",
           "Trait T = trait T\n  Method b ^T = def b: Int =\n  Constant c ^T = val c = 2\n"},
          {"tuple pattern names the value", "val (a, b) = (1,\n  2)\n",
           "Constant (a, b) = val (a, b) = (1,\n"},
          {"import inside a class is not reported", "class C {\n  import x.Y\n}\n",
           "Class C = class C\n"},
          {"type definition whole text", "type Id = String\n", "TypeAlias Id = type Id = String\n"},
          {"nested class in an object", "object O {\n  class C {\n    def m = 1\n  }\n}\n",
           "Class O = object O\n  Class C ^O = class C\n    Method m ^C = def m =\n"},
          {"scaladoc and ordinary comment", "/** Doc. */\nclass A\n// no\nclass B\n",
           "Class A = class A # /** Doc. */\nClass B = class B\n"},
      });
}

// Exports are listed as imports. The path is unquoted when the string ends the directive or a
// plain "as" follows; with a deferred or show tail, the closing quote stays in the text. Function
// headers stop before the brace or arrow, while a typedef keeps its semicolon. A mixin is reported
// as a Trait.
TEST(DartExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Dart,
      {
          {"imports, aliases and exports",
           "import 'package:a/a.dart';\nimport 'dart:math' as m;\nexport 'src/b.dart';\n",
           "import package:a/a.dart\nimport dart:math as m\nimport src/b.dart\n"},
          {"deferred and combinator imports keep their tails",
           "import 'a.dart' deferred as a;\nimport 'b.dart' show B;\n",
           "import a.dart' deferred as a\nimport b.dart' show B\n"},
          {"class with methods", "class A {\n  void f() {}\n  int g() => 1;\n}\n",
           "Class A = class A\n  Method f ^A = void f()\n  Method g ^A = int g()\n"},
          {"top-level function", "int add(int a, int b) => a + b;\n",
           "Function add = int add(int a, int b)\n"},
          {"mixin and enum", "mixin M {}\nenum E { a, b }\n",
           "Trait M = mixin M\nEnum E = enum E\n"},
          {"type alias", "typedef F = void Function();\n",
           "TypeAlias F = typedef F = void Function();\n"},
          {"extensions give nothing", "extension X on int {\n  int twice() => this * 2;\n}\n", ""},
      });
}

}  // namespace
}  // namespace kel::ast
