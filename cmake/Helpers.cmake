# vx_library(NAME SOURCES ... DEPS ...): a static library of our own.
function(vx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vx_tests(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest program
# registered with CTest. Labels: "unit" (pure, fast; also run under the
# sanitizers) or "integration" (runs the built programs).
function(vx_tests name)
  if(NOT VX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vx_testkit GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                             VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("unit" IN_LIST ARG_LABELS)
    add_dependencies(vx_unit_tests ${name})
  endif()
endfunction()
