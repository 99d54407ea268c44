// Haskell, R and Bash.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A type signature above a function supplies its text even with a comment between them; without
// one, the first equation does. Further equations of the same name add nothing, so the three for h
// give one record. A signature with no equation, like "x :: Int", is not reported. Imports lose
// "qualified" and the list of names, while "as M" is kept as the alias.
TEST(HaskellExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Haskell,
      {
          {"imports", "import qualified Data.Map as M\nimport Data.List (sort)\n",
           "import Data.Map as M\nimport Data.List\n"},
          {"signature above the function", "f :: Int -> Int\n-- note\nf x = x\ng y = y\n",
           "Function f = f :: Int -> Int\nFunction g = g y = y\n"},
          {"equations reported once", "h 0 = 1\nh 1 = 1\nh n = n\n", "Function h = h 0 = 1\n"},
          {"instance", "instance Show T where\n  show _ = \"t\"\n",
           "Impl Show T = instance Show T where\n"},
          {"data constructors", "data T = A Int | B { f :: Int }\n",
           "Enum T = data T = A Int | B { f :: Int }\n  Constant A ^T = A Int\n  Constant B ^T = B "
           "{ f :: Int }\n"},
          {"class signature wins over default", "class C a where\n  m :: a -> Int\n  m _ = 0\n",
           "Trait C = class C a where\n  Method m ^C = m :: a -> Int\n"},
          {"type synonym", "type Name = String\n", "TypeAlias Name = type Name = String\n"},
          {"signature alone and header only", "module M where\nimport A\nx :: Int\n", "import A\n"},
      });
}

// The name is the target's text as written, so "a$b" and "m[1]" count as names. Function
// signatures end after the parameter list, whereas other values keep their first line only, which
// cuts "v <- c(1," in the middle of the call. Load calls count only as statements of their own,
// and an empty first argument is passed over: library(, y) imports y.
TEST(RExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::R,
      {
          {"function assignments", "f <- function(x, y) x + y\ng = function() 1\n",
           "Function f = f <- function(x, y)\nFunction g = g = function()\n"},
          // A function literal's body takes in a following "->", so only a parenthesised literal
          // can be assigned to the right, and that value is no longer a function literal.
          {"right assignments", "(function(z) z) -> h\n2 ->> k\n",
           "Constant h = (function(z) z) -> h\nConstant k = 2 ->> k\n"},
          {"constants keep their first line", "x <- 1\nv <- c(1,\n  2)\n",
           "Constant x = x <- 1\nConstant v = v <- c(1,\n"},
          {"targets that are not plain names", "a$b <- 1\nm[1] <- 2\n",
           "Constant a$b = a$b <- 1\nConstant m[1] = m[1] <- 2\n"},
          {"library calls",
           "library(dplyr)\nrequire(\"x\")\nsource('a.R')\nlibrary(, y)\nprint(1)\n",
           "import dplyr\nimport x\nimport a.R\nimport y\n"},
          {"assigned library call gives nothing", "ok <- require(z)\n", ""},
          {"bodies are not entered", "f <- function() {\n  g <- 1\n  library(a)\n}\n",
           "Function f = f <- function()\n"},
          {"bare function literal", "function(x) x\n", "Function <anonymous> = function(x) x\n"},
      });
}

// A function's signature is its whole first line, so the opening brace stays in it. Quotes are
// removed from a sourced path, but variables such as $DIR are not expanded. One declare command
// gives a record for each name that has a value, all sharing the command's text; "export E" has no
// value and gives none.
TEST(BashExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Bash,
      {
          {"source forms", "source ./a.sh\n. \"$DIR/b.sh\"\nsource\nls -l\n",
           "import ./a.sh\nimport $DIR/b.sh\n"},
          {"function forms", "f() {\n  :\n}\nfunction g {\n  :\n}\n",
           "Function f = f() {\nFunction g = function g {\n"},
          {"assignment", "A=1\n", "Constant A = A=1\n"},
          {"declaration commands", "export B=2\ndeclare -r C=3 D=4\nexport E\n",
           "Constant B = export B=2\nConstant C = declare -r C=3 D=4\nConstant D = declare -r C=3 "
           "D=4\n"},
          {"nothing below the top level", "if true; then\n  X=1\nfi\nf() { Y=2; }\n",
           "Function f = f() { Y=2; }\n"},
          {"documentation comment", "## Greets.\ngreet() { :; }\n",
           "Function greet = greet() { :; } # ## Greets.\n"},
      });
}

}  // namespace
}  // namespace kel::ast
