// Swift and Kotlin: types and protocols as containers, properties, functions, imports.
#include <gtest/gtest.h>

#include "outline.h"

namespace kel::ast {
namespace {

// Both let and var members are reported as Constant. A protocol function needs no body to be
// listed, while enum cases, initializers and whole extensions are passed over. A function header
// ends after its return type, but a computed property keeps its first line with the opening brace,
// and a type alias its full text.
TEST(SwiftExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Swift,
      {
          {"import", "import UIKit\n", "import UIKit\n"},
          {"struct members",
           "struct P {\n  let x: Int\n  var y = 0\n  func norm() -> Int { x }\n}\n",
           "Struct P = struct P\n  Constant x ^P = let x: Int\n  Constant y ^P = var y = 0\n  "
           "Method norm ^P = func norm() -> Int\n"},
          {"enum cases give nothing", "enum E {\n  case a, b\n  func f() {}\n}\n",
           "Enum E = enum E\n  Method f ^E = func f()\n"},
          {"class with superclass, initializer not reported", "class V: Base {\n  init() {}\n}\n",
           "Class V = class V: Base\n"},
          {"actor", "actor Bank {}\n", "Class Bank = actor Bank\n"},
          {"protocol requirement", "protocol P {\n  func f(x: Int) -> Bool\n}\n",
           "Interface P = protocol P\n  Method f ^P = func f(x: Int) -> Bool\n"},
          {"computed property keeps its first line", "var area: Double {\n  return 1\n}\n",
           "Constant area = var area: Double {\n"},
          {"type alias whole text", "typealias Map = [String: Int]\n",
           "TypeAlias Map = typealias Map = [String: Int]\n"},
          {"extensions give nothing", "extension Int {\n  func twice() -> Int { self * 2 }\n}\n",
           ""},
          {"top-level function", "/// Adds.\nfunc add(_ a: Int) -> Int { a }\n",
           "Function add = func add(_ a: Int) -> Int # /// Adds.\n"},
      });
}

// The header of a function with an expression body stops before the equals sign: "fun f() = 1"
// gives "fun f()", and a written return type stays. A property in the class body is listed, but
// "val x" in the constructor shows up just in the class header.
TEST(KotlinExtractor, Declarations) {
  // The package name drops the semicolon that its header keeps. Wildcards and aliases remain in
  // the import text, and an object declaration is reported as a Class, though a companion object
  // and its members are left out.
  testing::expect_outlines(
      CodeLanguage::Kotlin,
      {
          {"package header alone", "package a.b;\n", "Module a.b = package a.b;\n"},
          {"imports", "import a.b.C\nimport a.b.*\nimport a.b.C as D\n",
           "import a.b.C\nimport a.b.*\nimport a.b.C as D\n"},
          {"class with constructor, property and method",
           "class A(val x: Int) {\n  val y = 1\n  fun f(): Int = x\n}\n",
           "Class A = class A(val x: Int)\n  Constant y ^A = val y = 1\n  Method f ^A = fun f(): "
           "Int\n"},
          {"interface with abstract function", "interface I {\n  fun g(): Int\n}\n",
           "Interface I = interface I\n  Method g ^I = fun g(): Int\n"},
          {"enum class", "enum class E {\n  A,\n  B;\n\n  fun f() = 1\n}\n",
           "Enum E = enum class E\n  Method f ^E = fun f()\n"},
          {"data and object declarations", "data class D(val a: Int)\nobject O {}\n",
           "Class D = data class D(val a: Int)\nClass O = object O\n"},
          {"top-level function and property", "fun main() {}\nval x = 1\n",
           "Function main = fun main()\nConstant x = val x = 1\n"},
          {"property with a getter on the next line", "val size: Int\n  get() = 1\n",
           "Constant size = val size: Int\n"},
          {"companion members are not reported",
           "class A {\n  companion object {\n    fun make() = A()\n  }\n}\n",
           "Class A = class A\n"},
      });
}

}  // namespace
}  // namespace kel::ast
