// Python: classes with methods, functions, upper-case constants, imports, docstrings.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A "##" comment right above a def serves as its documentation, but one above a decorator is
// dropped, and of several decorators the header keeps the last. A1, with a digit, and the pair A,
// B give no constant, while a lone underscore does.
TEST(PythonExtractor, Declarations) {
  // A row holds a label, a source text and its outline: kind, name, "^" with the container, "="
  // with the header, then "#" with the documentation. Line feeds inside a header show as \n, and
  // an empty outline means nothing was reported.
  testing::expect_outlines(
      CodeLanguage::Python,
      {
          {"docstring taken whole", "def f():\n    \"\"\"Doc.\"\"\"\n    return 1\n",
           "Function f = def f(): # \"\"\"Doc.\"\"\"\n"},
          {"a body that opens with a statement has no docstring",
           "## shown\ndef f():\n    x = 1\n    \"\"\"No.\"\"\"\n",
           "Function f = def f(): # ## shown\n"},
          {"a comment before the docstring belongs to the header",
           "def f():\n    # c\n    \"\"\"Doc.\"\"\"\n",
           "Function f = def f():\\n    # c # \"\"\"Doc.\"\"\"\n"},
          {"decorated function shows its last decorator",
           "## hidden\n@a\n@b(1)\ndef f(x) -> int:\n    pass\n",
           "Function f = @b(1)\\ndef f(x) -> int:\n"},
          {"methods only under their class",
           "class A(B):\n    def m(self): pass\n    @staticmethod\n    def s(): pass\n    class "
           "Inner: pass\n    X = 1\n",
           "Class A = class A(B):\n  Method m ^A = def m(self):\n  Method s ^A = "
           "@staticmethod\\ndef s():\n"},
          {"nested function not reported", "def f():\n    def g(): pass\n",
           "Function f = def f():\n"},
          {"decorated class", "@dataclass\nclass P:\n    \"\"\"Point.\"\"\"\n",
           "Class P = class P: # \"\"\"Point.\"\"\"\n"},
          {"constants", "MAX_SIZE: int = 10\nA1 = 2\nlower = 3\nA, B = 1, 2\n_ = 4\n",
           "Constant MAX_SIZE = MAX_SIZE: int = 10\nConstant _ = _ = 4\n"},
          {"statements are not looked into", "if True:\n    def f(): pass\n", ""},
      });
}

// The statement is printed whole after the word import, so two modules on one line stay one entry
// and a from-import keeps its own keyword.
TEST(PythonExtractor, Imports) {
  testing::expect_outlines(
      CodeLanguage::Python,
      {
          {"plain and from imports, whole text", "import os, sys\nfrom a.b import c as d\n",
           "import import os, sys\nimport from a.b import c as d\n"},
          {"future import not reported", "from __future__ import annotations\n", ""},
      });
}

}  // namespace
}  // namespace kel::ast
