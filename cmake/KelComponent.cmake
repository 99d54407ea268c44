# kel_component(NAME SOURCES ... [DEPS ...]): the static library of one component.
# Headers sit next to their sources and are included as "<component>/<file>.h".
function(kel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(kel_${name} PRIVATE ${KEL_WARNINGS})
  target_link_libraries(kel_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kel_test(NAME SOURCES ... [DEPS ...]): one GoogleTest program, registered with ctest. Its
# tests carry the program's name as their label, so `ctest -L` picks the tests of the programs
# a partial build made.
function(kel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()

# kel_tool(NAME SOURCES ... [DEPS ...]): a developer tool, built with the tests, not installed.
function(kel_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
