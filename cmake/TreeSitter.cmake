# The tree-sitter runtime and the 24 grammars of code-structure extraction, compiled from the C
# sources that the pinned npm packages carry (package-lock.json; scripts/bootstrap.sh runs
# `npm ci`). Provides:
#   kel_tree_sitter           the runtime, with its public header <tree_sitter/api.h>
#   kel_tree_sitter_grammars  all 24 grammars; each defines its `tree_sitter_<language>` entry point
#
# The generated parsers are mostly tables: each is built once into its own static library, at -O2
# and without debug information, with warnings off (the code is not ours) and without sanitizers
# (instrumenting the tables costs build time and finds nothing). Default visibility is kept, so
# a module linking them exports the entry points.

set(KEL_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
set(KEL_TREE_SITTER_LIB ${KEL_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${KEL_TREE_SITTER_LIB}/src/lib.c)
  message(FATAL_ERROR
    "tree-sitter sources are missing (${KEL_TREE_SITTER_LIB}/src/lib.c): "
    "run `bash scripts/bootstrap.sh`, which installs the pinned npm packages into node_modules/")
endif()

set(KEL_GENERATED_C_OPTIONS -O2 -g0 -w)

add_library(kel_tree_sitter STATIC ${KEL_TREE_SITTER_LIB}/src/lib.c)
target_include_directories(kel_tree_sitter SYSTEM PUBLIC ${KEL_TREE_SITTER_LIB}/include)
target_include_directories(kel_tree_sitter PRIVATE ${KEL_TREE_SITTER_LIB}/src)
# Without these, strict C11 leaves le16toh/fdopen undeclared and pointers get truncated.
target_compile_definitions(kel_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(kel_tree_sitter PRIVATE ${KEL_GENERATED_C_OPTIONS})
set_target_properties(kel_tree_sitter PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)

# Grammar name (the suffix of its entry point) and its source folder under node_modules/.
set(KEL_TREE_SITTER_GRAMMARS
  rust         tree-sitter-rust/src
  python       tree-sitter-python/src
  tsx          tree-sitter-typescript/tsx/src
  javascript   tree-sitter-javascript/src
  go           tree-sitter-go/src
  c_sharp      tree-sitter-c-sharp/src
  java         tree-sitter-java/src
  c            tree-sitter-c/src
  cpp          tree-sitter-cpp/src
  ruby         tree-sitter-ruby/src
  php          tree-sitter-php/php/src
  swift        tree-sitter-swift/src
  kotlin       @tree-sitter-grammars/tree-sitter-kotlin/src
  scala        tree-sitter-scala/src
  dart         tree-sitter-dart/src
  zig          @tree-sitter-grammars/tree-sitter-zig/src
  lua          @tree-sitter-grammars/tree-sitter-lua/src
  elixir       tree-sitter-elixir/src
  haskell      tree-sitter-haskell/src
  r            @eagleoutice/tree-sitter-r/src
  bash         tree-sitter-bash/src
  html         tree-sitter-html/src
  css          tree-sitter-css/src
  json         tree-sitter-json/src)

add_library(kel_tree_sitter_grammars INTERFACE)
set(remaining ${KEL_TREE_SITTER_GRAMMARS})
while(remaining)
  list(POP_FRONT remaining grammar folder)
  set(dir ${KEL_NODE_MODULES}/${folder})
  if(NOT EXISTS ${dir}/parser.c)
    message(FATAL_ERROR "grammar '${grammar}' has no ${dir}/parser.c: run `bash scripts/bootstrap.sh`")
  endif()
  set(sources ${dir}/parser.c)
  if(EXISTS ${dir}/scanner.c)
    list(APPEND sources ${dir}/scanner.c)
  endif()
  add_library(kel_grammar_${grammar} STATIC ${sources})
  target_include_directories(kel_grammar_${grammar} PRIVATE ${dir})
  # Replaces the inherited options (sanitizers among them) rather than adding to them.
  set_property(TARGET kel_grammar_${grammar} PROPERTY COMPILE_OPTIONS ${KEL_GENERATED_C_OPTIONS})
  target_link_libraries(kel_tree_sitter_grammars INTERFACE kel_grammar_${grammar})
endwhile()
