// Zig, Lua and Elixir: extractors that read declarations and imports from the statement text.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// A const counts as an import when its value is @import and nothing more; a member access after
// it, as in ".debug.print", makes it a Constant. With a string argument the import shows that
// string, then "as" and the bound name. With any other argument the whole statement stands in for
// the path.
TEST(ZigExtractor, Declarations) {
  // A test is named by its quoted text up to the first backslash, so "a\nb" gives a, and a missing
  // or empty text gives the name test. Struct and enum values set the kind, while a union stays a
  // Constant. A carriage return at the end of the header line is dropped.
  testing::expect_outlines(
      CodeLanguage::Zig,
      {
          {"imports bind their name",
           "const std = @import(\"std\");\nconst a = @import(\"a/b.zig\");\n",
           "import std as std\nimport a/b.zig as a\n"},
          {"member of an import is a constant", "const print = @import(\"std\").debug.print;\n",
           "Constant print = const print = @import(\"std\").debug.print;\n"},
          {"import of a name gives the whole text", "const b = @import(name);\n",
           "import const b = @import(name); as b\n"},
          {"c import is a constant", "const c = @cImport(@cInclude(\"a.h\"));\n",
           "Constant c = const c = @cImport(@cInclude(\"a.h\"));\n"},
          {"struct, enum, union",
           "const S = struct {\n  x: u8,\n};\nconst E = enum { a };\nconst U = union { a: u8 };\n",
           "Struct S = const S = struct {\nEnum E = const E = enum { a };\nConstant U = const U = "
           "union { a: u8 };\n"},
          {"function with body and extern prototype",
           "pub fn f(a: u8) u8 {\n  return a;\n}\nextern fn g() void;\n",
           "Function f = pub fn f(a: u8) u8\nFunction g = extern fn g() void;\n"},
          {"tests", "test \"adds\" {}\ntest {}\ntest \"a\\nb\" {}\ntest \"\" {}\n",
           "Function adds = test \"adds\" {}\nFunction test = test {}\nFunction a = test \"a\\nb\" "
           "{}\nFunction test = test \"\" {}\n"},
          {"carriage return before the line feed", "const S = struct {\r\n};\r\n",
           "Struct S = const S = struct {\n"},
          {"doc comments", "/// Max.\nconst max = 1;\n//! top\nconst min = 0;\n",
           "Constant max = const max = 1; # /// Max.\nConstant min = const min = 0;\n"},
      });
}

// A require is an import as a statement of its own or as the value of a local, provided its
// argument is a string; inside another call it is ignored. For a dotted function name the last
// part is the name and the first part the container, so a.b.c gives c ^a. A colon makes it a
// Method, a dot leaves it a Function.
TEST(LuaExtractor, Declarations) {
  // An assignment keeps its full dotted name, M.x, with no container. A multi-line value shows its
  // first line, trailing spaces included.
  testing::expect_outlines(
      CodeLanguage::Lua,
      {
          {"required module bound to a local", "local json = require(\"json\")\n",
           "import json as json\n"},
          {"require statements", "require \"a\"\nrequire('b')\nprint(require('c'))\n",
           "import a\nimport b\n"},
          {"require of a variable", "local m = require(name)\n",
           "Constant m = local m = require(name)\n"},
          {"dotted and colon names",
           "function M.f() return 1 end\nfunction M:g() return 2 end\nfunction a.b.c() return 3 "
           "end\n",
           "Function f ^M = function M.f()\nMethod g ^M = function M:g()\nFunction c ^a = function "
           "a.b.c()\n"},
          {"local function", "local function helper(x) return x end\n",
           "Function helper = local function helper(x)\n"},
          {"anonymous function bound to a local", "local f = function(a)\n  return a\nend\n",
           "Function f = local f = function(a)\n"},
          {"table over several lines", "local t = {  \n  a = 1,\n}\n",
           "Constant t = local t = {  \n"},
          {"field assignments", "M.x = 1\nM.y = function() end\n",
           "Constant M.x = M.x = 1\nFunction M.y = M.y = function() end\n"},
          {"comments only", "-- a\n--[[ b ]]\n", ""},
      });
}

// The walk enters modules, a top-level if and the do block of a remote call, but not function
// bodies, so an alias or def inside a def is not reported. Imports found in a module are printed
// after all symbols. A struct takes the name of its module, and a nested module carries no
// container of its own.
TEST(ElixirExtractor, Declarations) {
  // Names are read from the text. A module name is the word after the space, so "A," keeps its
  // comma and a tab in place of the space gives "?". An alias or import is cut at the first comma,
  // which drops the "only:" option and turns "A.{B, C}" into "A.{B". A def with nothing after its
  // name gives no symbol.
  testing::expect_outlines(
      CodeLanguage::Elixir,
      {
          {"no calls", "1 + 2\n", ""},
          {"module with functions, struct and nested module",
           "defmodule A.B do\n  alias X.Y\n  def run(a), do: a\n  defp hidden, do: 1\n  defstruct "
           "[:x]\n  defmodule C do\n    def f(x), do: x\n  end\nend\n",
           "Module A.B = defmodule A.B do\n  Function run ^A.B = def run(a), do: a\n  Function "
           "hidden ^A.B = defp hidden, do: 1\n"
           "  Struct A.B ^A.B = defstruct [:x]\n  Module C = defmodule C do\n    Function f ^C = "
           "def f(x), do: x\nimport X.Y\n"},
          {"def name forms",
           "def a(x), do: x\ndef b do\n  1\nend\ndef c, do: 1\ndef d when true, do: 1\n",
           "Function a = def a(x), do: x\nFunction b = def b do\nFunction c = def c, do: "
           "1\nFunction d = def d when true, do: 1\n"},
          {"bodiless head at the end of the text", "def a", ""},
          {"def inside a top-level if", "if true do\n  def f(x), do: x\nend\n",
           "Function f = def f(x), do: x\n"},
          {"function bodies are not visited", "def f do\n  alias A.B\n  def g, do: 1\nend\n",
           "Function f = def f do\n"},
          {"alias of several names", "alias A.{B, C}\n", "import A.{B\n"},
          {"import forms", "import(A)\nimport B, only: [f: 1]\n", "import import(A)\nimport B\n"},
          {"one-line defmodule with a comma", "defmodule A, do: nil\n",
           "Module A, = defmodule A, do: nil\n"},
          {"defmodule with only a do block", "defmodule do\nend\n", "Module do = defmodule do\n"},
          {"defmodule with no name to read", "defmodule\tdo\nend\n", "Module ? = defmodule\tdo\n"},
          {"documentation comment", "## Runs.\ndef run(x), do: x\n# no\ndef stop(x), do: x\n",
           "Function run = def run(x), do: x # ## Runs.\nFunction stop = def stop(x), do: x\n"},
          {"remote call is visited", "Mix.Task.run do\n  def f(x), do: x\nend\n",
           "Function f = def f(x), do: x\n"},
      });
}

}  // namespace
}  // namespace kel::ast
