// C# and Java: namespaces and types as containers of their members, packages, imports.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// The outline prints imports after the symbols, so "using System;" comes below Module N although
// it opens the source. A block namespace becomes the parent of its class, which in turn is the
// parent of its method; a file-scoped namespace stays a sibling of the class that follows it.
// Operators and indexers leave no line, so that class appears without children.
TEST(CSharpExtractor, Declarations) {
  // One field can give several records: "int a, b;" yields Constant a and Constant b, both with
  // the signature "int a, b". Constructor and destructor share the name C, so only their
  // signatures tell them apart. The closing semicolon is dropped from a field or delegate but kept
  // on a record without a body.
  testing::expect_outlines(
      CodeLanguage::CSharp,
      {
          {"class in a block namespace", "namespace N {\n  class C {\n    void M() {}\n  }\n}\n",
           "Module N = namespace N\n  Class C ^N = class C\n    Method M ^C = void M()\n"},
          {"file-scoped namespace keeps no children", "namespace N;\nclass C {}\n",
           "Module N = namespace N\nClass C = class C\n"},
          {"usings inside a namespace are imports",
           "using System;\nnamespace N {\n  using System.IO;\n}\n",
           "Module N = namespace N\nimport using System;\nimport using System.IO;\n"},
          {"interface method without body", "interface I {\n  int Get(string key);\n}\n",
           "Interface I = interface I\n  Method Get ^I = int Get(string key)\n"},
          {"two variables in one field", "class C {\n  int a, b;\n}\n",
           "Class C = class C\n  Constant a ^C = int a, b\n  Constant b ^C = int a, b\n"},
          {"property over several lines", "class C {\n  int P\n  {\n    get => 1;\n  }\n}\n",
           "Class C = class C\n  Constant P ^C = int P\n"},
          {"enum members", "enum E { A = 1, B }\n",
           "Enum E = enum E\n  Constant A ^E = A = 1\n  Constant B ^E = B\n"},
          {"operators and indexers are not reported",
           "class C {\n  public static C operator +(C a, C b) => a;\n  public int this[int i] => "
           "i;\n}\n",
           "Class C = class C\n"},
          {"struct, record, delegate", "struct S {}\nrecord R(int X);\ndelegate void D(int x);\n",
           "Struct S = struct S\nClass R = record R(int X);\nTypeAlias D = delegate void D(int "
           "x)\n"},
          {"constructor and destructor", "class C {\n  C() {}\n  ~C() {}\n}\n",
           "Class C = class C\n  Method C ^C = C()\n  Method C ^C = ~C()\n"},
          {"documentation comment", "/// <summary>S.</summary>\nclass C {}\n",
           "Class C = class C # /// <summary>S.</summary>\n"},
      });
}

// Java fields keep their semicolon, unlike the C# ones above, and so does the package line, while
// imports lose theirs. An import keyword followed by a line break stays in the path, shown as
// "import\njava.util.List". An enum yields no children even when it declares a method, and a
// record's compact constructor is left out while its ordinary method y is kept.
TEST(JavaExtractor, Declarations) {
  // A signature runs from the first annotation to just before the body, with inner line breaks
  // kept and the space before the brace cut. Where a method has no body, as with "abstract void
  // f();", the whole text remains, semicolon included.
  testing::expect_outlines(
      CodeLanguage::Java,
      {
          {"only package and imports", "package a.b.c;\nimport java.util.List;\n",
           "Module a.b.c = package a.b.c;\nimport java.util.List\n"},
          {"nothing at all", "// just a comment\n", ""},
          {"static and wildcard imports",
           "import static java.lang.Math.max;\nimport java.util.*;\n",
           "import static java.lang.Math.max\nimport java.util.*\n"},
          {"keyword followed by a line break", "import\njava.util.List;\n",
           "import import\\njava.util.List\n"},
          {"field with two declarators", "class C {\n  int a = 1, b;\n}\n",
           "Class C = class C\n  Constant a ^C = int a = 1, b;\n"},
          {"annotated class",
           "@Deprecated\npublic class C extends B\n    implements I {\n  void m() {}\n}\n",
           "Class C = @Deprecated\\npublic class C extends B\\n    implements I\n  Method m ^C = "
           "void m()\n"},
          {"abstract and interface methods keep their semicolon",
           "abstract class A {\n  abstract void f();\n}\ninterface I {\n  int g();\n}\n",
           "Class A = abstract class A\n  Method f ^A = abstract void f();\nInterface I = "
           "interface I\n  Method g ^I = int g();\n"},
          {"nested classes are not reported", "class O {\n  class Inner {}\n}\n",
           "Class O = class O\n"},
          {"javadoc and ordinary comments", "/** Doc. */\nclass A {}\n/* no */\nclass B {}\n",
           "Class A = class A # /** Doc. */\nClass B = class B\n"},
          {"enum without members, record, annotation type",
           "enum E { A, B; void m() {} }\nrecord R(int x) {\n  R {}\n  int y() { return x; "
           "}\n}\n@interface Tag {}\n",
           "Enum E = enum E\nClass R = record R(int x)\n  Method y ^R = int y()\nInterface Tag = "
           "@interface Tag\n"},
      });
}

}  // namespace
}  // namespace kel::ast
