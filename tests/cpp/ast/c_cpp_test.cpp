// C and C++: definitions, prototypes, tags, typedefs, macros, includes; C++ classes,
// namespaces and templates.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// Each row holds a label, a C source and the outline expected from it; an empty outline means that
// nothing is extracted. Several rows fix what is left out: function-like macros, structs without a
// tag, unions, prototypes returning a pointer, and declarations inside #ifdef, extern "C" or a
// function body. Two prototypes in one declaration give a single entry, named after the first but
// with the text of both. Using a tag, as in "struct t *p;", is enough to list it.
TEST(CExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::C,
      {
          {"comments and expressions only", "/* c */\n", ""},
          {"includes keep their delimiters", "#include <stdio.h>\n#include \"a.h\"\n",
           "import <stdio.h>\nimport \"a.h\"\n"},
          {"object-like macro ends with its line break", "#define N 10\n#define F(x) x\n",
           "Constant N = #define N 10\\n\n"},
          {"named, anonymous and used structs",
           "struct s { int a; };\nstruct { int b; } v;\nstruct t *p;\n",
           "Struct s = struct s { int a; }\nStruct t = struct t\n"},
          {"typedef of an anonymous struct", "typedef struct { int a; } point;\n",
           "TypeAlias point = typedef struct { int a; } point;\n"},
          {"prototypes", "int f(int a);\nchar *g(void);\nint h(void), k(void);\n",
           "Function f = int f(int a)\nFunction h = int h(void), k(void)\n"},
          {"definition with documentation",
           "/** Doc. */\nint main(void) {\n  return 0;\n}\n// no\nvoid g(void) {}\n",
           "Function main = int main(void) # /** Doc. */\nFunction g = void g(void)\n"},
          {"conditional, linkage and bodies are not entered",
           "#ifdef X\nint a(void);\n#endif\nextern \"C\" { int b(void); }\nvoid c(void) { int "
           "d(void); }\nunion u { int x; };\n",
           "Function c = void c(void)\n"},
          {"enum", "enum color { RED };\n", "Enum color = enum color { RED }\n"},
      });
}

// Rows have the same form as in the C test. A class lists its members as indented children, with
// ^A naming the parent, whereas a struct is one entry with its whole text. Inside a class, a field
// and a method returning a pointer both appear as Constant, and a method returning a reference
// does not appear. Templates lose their "template <...>" prefix, and an include inside a namespace
// is not listed. The include guard row expects nothing, because declarations within a conditional
// are not entered.
TEST(CppExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Cpp,
      {
          {"includes", "#include <vector>\n#include \"a.h\"\n",
           "import <vector>\nimport \"a.h\"\n"},
          {"free prototype and variable", "int f(int a);\nint x = 1;\nint *g();\n",
           "Function f = int f(int a)\n"},
          {"class members in body order",
           "class A {\n public:\n  A();\n  void run(int n);\n  int size() const { return n_; }\n  "
           "int n_;\n  char *name();\n  A &self();\n};\n",
           "Class A = class A\n  Method A ^A = A()\n  Method run ^A = void run(int n)\n  Method "
           "size ^A = int size() const\n"
           "  Constant n_ ^A = int n_\n  Constant name ^A = char *name()\n"},
          {"forward declaration", "class B;\n", "Class B = class B\n"},
          {"struct whole text; unnamed struct nothing",
           "struct P { int x; };\nstruct { int y; } q;\n", "Struct P = struct P { int x; }\n"},
          {"class and function templates",
           "template <typename T>\nclass Box {};\ntemplate <class T> T id(T v) { return v; }\n",
           "Class Box = class Box\nFunction id = T id(T v)\n"},
          {"out-of-class definition keeps its qualified name", "void A::run(int n) {}\n",
           "Function A::run = void A::run(int n)\n"},
          {"namespaces",
           "namespace geo {\n#include \"x.h\"\nvoid f();\n}\nnamespace { int g() { return 1; } }\n",
           "Module geo = namespace geo\n  Function f = void f()\nModule (anonymous) = namespace "
           "(anonymous)\n  Function g = int g()\n"},
          {"macros", "#define PI 3.14\n#define SQ(x) ((x) * (x))\n",
           "Constant PI = #define PI 3.14\\n\n"},
          {"typedef", "typedef struct P Point;\n", "TypeAlias Point = typedef struct P Point;\n"},
          {"include guard hides everything", "#ifndef A_H\n#define A_H\nint f();\n#endif\n", ""},
      });
}

}  // namespace
}  // namespace kel::ast
