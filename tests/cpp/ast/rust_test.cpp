// Rust: top-level items, impl methods as children, use declarations as imports.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// An impl is named after the type it is for, not the trait, and keeps the type arguments:
// Wrapper<T>. Its functions become methods, but its constants are left out, and the bodies of
// modules, traits and functions are not entered.
TEST(RustExtractor, Declarations) {
  // Where the header ends depends on the item: constants and statics stop after the equals sign,
  // so the value is not shown, while type aliases and unit structs keep their semicolon.
  testing::expect_outlines(
      CodeLanguage::Rust,
      {
          {"modules with and without body", "mod a;\nmod b { fn hidden() {} }\n",
           "Module a = mod a\nModule b = mod b\n"},
          {"generic trait impl",
           "impl<T: Clone> Show for Wrapper<T> {\n    fn show(&self) -> String { todo!() }\n    "
           "const N: u8 = 1;\n}\n",
           "Impl Wrapper<T> = impl<T: Clone> Show for Wrapper<T>\n  Method show ^Wrapper<T> = fn "
           "show(&self) -> String\n"},
          {"public constant up to the equals sign", "pub const LIMIT: u32 = 10;\n",
           "Constant LIMIT = pub const LIMIT: u32 =\n"},
          {"static", "static mut COUNT: usize = 0;\n",
           "Constant COUNT = static mut COUNT: usize =\n"},
          {"unit struct keeps its semicolon", "pub struct Marker;\n",
           "Struct Marker = pub struct Marker;\n"},
          {"enum, trait and alias",
           "enum E { A, B }\ntrait T { fn m(&self); }\ntype R<T> = Result<T, E>;\n",
           "Enum E = enum E\nTrait T = trait T\nTypeAlias R = type R<T> = Result<T, E>;\n"},
          {"nested functions are not reported", "fn outer() { fn inner() {} }\n",
           "Function outer = fn outer()\n"},
          {"macros, unions and extern blocks give nothing",
           "macro_rules! m { () => {} }\nunion U { a: u8 }\nextern \"C\" { fn c(); }\n", ""},
          {"only uses and comments", "// note\nuse a::b;\n", "import a::b\n"},
      });
}

// The path loses "use" and the semicolon, but nested braces are not expanded into separate
// imports. With "pub" in front, the keywords stay as part of the text.
TEST(RustExtractor, Imports) {
  testing::expect_outlines(
      CodeLanguage::Rust,
      {
          {"nested lists kept as written", "use std::{io::{self, Read}, fmt};\n",
           "import std::{io::{self, Read}, fmt}\n"},
          {"public use keeps its keywords", "pub use crate::a::B;\n",
           "import pub use crate::a::B\n"},
          {"alias stays in the path", "use a::b as c;\n", "import a::b as c\n"},
      });
}

}  // namespace
}  // namespace kel::ast
