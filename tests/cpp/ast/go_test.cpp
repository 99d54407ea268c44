// Go: functions, methods with receivers, type, const and var specs, interface methods, imports.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A method's parent is its receiver exactly as written, "(s *Server)", not the name of the type,
// and the method is not nested under that type. Type, const and var signatures start at the
// declared name, so the keyword is missing from them. Functions stop before their body, while an
// interface keeps its whole body in the signature and also lists its methods as children.
TEST(GoExtractor, Declarations) {
  // "type ID int" is reported as a TypeAlias, but the true alias "type Name = string" gives no
  // line. In "var x, y int = 1, 2" only x becomes a record, with the whole declaration as its
  // signature. A documentation comment above a grouped type block is repeated for each type inside
  // it.
  testing::expect_outlines(
      CodeLanguage::Go,
      {
          {"package clause only", "package main\n", ""},
          {"function main", "package main\nfunc main() {}\n", "Function main = func main()\n"},
          {"method keeps its receiver as written",
           "func (s *Server) Start(port int) error {\n\treturn nil\n}\n",
           "Method Start ^(s *Server) = func (s *Server) Start(port int) error\n"},
          {"struct starts at its name", "// Point is plain.\ntype Point struct{ X, Y int }\n",
           "Struct Point = Point struct{ X, Y int }\n"},
          {"interface methods",
           "type Reader interface {\n\t// Read reads.\n\tRead(p []byte) (int, error)\n}\n",
           "Interface Reader = Reader interface {\\n\t// Read reads.\\n\tRead(p []byte) (int, "
           "error)\\n}\n"
           "  Method Read ^Reader = Read(p []byte) (int, error)\n"},
          {"embedding interface has no children", "type RW interface {\n\tReader\n\tWriter\n}\n",
           "Interface RW = RW interface {\\n\tReader\\n\tWriter\\n}\n"},
          {"defined type and alias", "type ID int\ntype Name = string\n",
           "TypeAlias ID = ID int\n"},
          {"grouped types share the doc", "/** Types. */\ntype (\n\tA int\n\tB struct{}\n)\n",
           "TypeAlias A = A int # /** Types. */\nStruct B = B struct{} # /** Types. */\n"},
          {"const block and single var", "const (\n\tA = 1\n\tB = 2\n)\nvar x, y int = 1, 2\n",
           "Constant A = A = 1\nConstant B = B = 2\nConstant x = x, y int = 1, 2\n"},
          {"parenthesised var block", "var (\n\ta = 1\n\tb string\n)\n",
           "Constant a = a = 1\nConstant b = b string\n"},
          {"two init functions", "func init() {}\nfunc init() {}\n",
           "Function init = func init()\nFunction init = func init()\n"},
          {"ordinary comment gives no doc", "// F does.\nfunc F() {}\n", "Function F = func F()\n"},
          {"function literal in a body", "func f() {\n\tg := func() {}\n\t_ = g\n}\n",
           "Function f = func f()\n"},
      });
}

// The path is the text of the whole block, so the alias io stays inside it and is not printed with
// "as". Only line breaks are escaped, which is why the tabs appear unchanged.
TEST(GoExtractor, ImportBlockIsOneImport) {
  testing::expect_outlines(CodeLanguage::Go,
                           {
                               {"block", "import (\n\t\"fmt\"\n\tio \"io\"\n)\n",
                                "import import (\\n\t\"fmt\"\\n\tio \"io\"\\n)\n"},
                               {"single", "import \"os\"\n", "import import \"os\"\n"},
                           });
}

}  // namespace
}  // namespace kel::ast
