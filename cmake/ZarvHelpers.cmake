include(GoogleTest)

# zarv_library(NAME SOURCES ... DEPS ... [PCH_ASIO]): a static library under src/<dir>,
# includes rooted at src/ so headers are named "base/error.h", "proto/frame.h", ...
function(zarv_library name)
  cmake_parse_arguments(A "PCH_ASIO" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_PCH_ASIO)
    zarv_asio_pch(${name})
  endif()
endfunction()

# The tests' Python is the interpreter itself, not a version manager's shim in front of it: a
# shim is a shell script that costs more than the interpreter's own start, and the tests start
# Python some hundreds of times.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE zarv_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE zarv_python_rc)
if(zarv_python_rc EQUAL 0 AND EXISTS "${zarv_python}" AND NOT zarv_python STREQUAL Python3_EXECUTABLE)
  unset(Python3_EXECUTABLE)
  set(Python3_EXECUTABLE "${zarv_python}" CACHE FILEPATH "The tests' Python interpreter" FORCE)
  unset(_Python3_EXECUTABLE CACHE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
set(ZARV_PYTHON "${Python3_EXECUTABLE}")

# Where the checkout and the build directory are, for tests that run scripts or the built
# program: "test_paths.h" defines ZARV_SOURCE_DIR, ZARV_BINARY_DIR, ZARV_TOOLS_DIR and ZARV_PYTHON as
# string literals. Only the files that include it carry these absolute paths, so every other test file
# stays cacheable across checkouts.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_paths.h CONTENT [[#pragma once
#define ZARV_SOURCE_DIR "@CMAKE_SOURCE_DIR@"
#define ZARV_BINARY_DIR "@CMAKE_BINARY_DIR@"
#define ZARV_TOOLS_DIR "@CMAKE_SOURCE_DIR@/tools"
#define ZARV_PYTHON "@ZARV_PYTHON@"
]] @ONLY)

set(ZARV_ASIO_PCH_HEADERS
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/local/stream_protocol.hpp>)

# The tests' two precompiled headers, each built once by a target of its own (an empty unit with
# the tests' flags) and reused by every test binary: GoogleTest and GoogleMock, and the same with
# the Asio headers for the tests that use Asio (their flags must match the tests': zarv_base brings
# -pthread).
if(GTest_FOUND)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_pch.cpp CONTENT "// The tests' precompiled headers.\n")
  add_library(zarv_test_pch OBJECT ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  add_library(zarv_test_pch_asio OBJECT ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  target_link_libraries(zarv_test_pch PRIVATE GTest::gtest GTest::gmock zarv_base)
  target_link_libraries(zarv_test_pch_asio PRIVATE GTest::gtest GTest::gmock zarv_base zarv_asio)
  foreach(pch zarv_test_pch zarv_test_pch_asio)
    target_compile_options(${pch} PRIVATE $<$<CONFIG:Debug>:-g1>)
    set_target_properties(${pch} PROPERTIES UNITY_BUILD OFF)
  endforeach()
  target_precompile_headers(zarv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_precompile_headers(zarv_test_pch_asio PRIVATE ${ZARV_ASIO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# zarv_test(NAME LABELS ... SOURCES ... DEPS ... [PCH_ASIO] [TIMEOUT s]): one GoogleTest binary,
# run by CTest as one test named NAME carrying the given labels; TIMEOUT is for the whole binary.
function(zarv_test name)
  cmake_parse_arguments(A "PCH_ASIO" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # zarv_base for every test: the precompiled headers below are built with its flags.
  target_link_libraries(${name} PRIVATE ${A_DEPS} zarv_base GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  # Line tables are all a failing test's backtrace needs; full debug info doubles its objects.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-g1>)
  # GoogleTest's and GoogleMock's headers cost each test unit about 3 s to parse: they come
  # precompiled, with the Asio headers for the tests that use Asio.
  if(A_PCH_ASIO)
    target_link_libraries(${name} PRIVATE zarv_asio)
    target_precompile_headers(${name} REUSE_FROM zarv_test_pch_asio)
  else()
    target_precompile_headers(${name} REUSE_FROM zarv_test_pch)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1200)
  endif()
  # One process runs every case of the binary. A sanitized process costs 0.2-0.3 CPU-s to start
  # and to end, which a process per suite paid some three hundred times in a full run; and the
  # cases share what they warm (compiled patterns, parsed files) as when the binary is run by
  # hand. `ctest -R NAME --output-on-failure` shows which cases failed; the binary itself takes
  # --gtest_filter to run a few.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# The precompiled Asio headers, for targets whose sources include Asio heavily (and only
# those: loading it costs every unit of the target). It is built once, with zarv_rt, which
# every Asio user links, and reused by the others: their flags match zarv_rt's but for the
# tests' lighter debug info, which a precompiled header with full debug info serves.
function(zarv_asio_pch target)
  target_link_libraries(${target} PRIVATE zarv_asio)
  if(target STREQUAL "zarv_rt")
    target_precompile_headers(zarv_rt PRIVATE ${ZARV_ASIO_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM zarv_rt)
  endif()
endfunction()

# zarv_python_e2e(NAME SCRIPT CLASS PYTHON LABELS ... TIMEOUT s ENVIRONMENT ...): the test_
# methods that class CLASS of SCRIPT defines, run by CTest as one test named NAME in one
# interpreter. Importing a test script and its modules costs some tenths of a CPU-second, which an
# interpreter per case paid about a hundred and fifty times in a full run. TIMEOUT is per case.
# `python3 SCRIPT CLASS.test_x` runs one case.
function(zarv_python_e2e name)
  cmake_parse_arguments(A "" "SCRIPT;CLASS;PYTHON;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_SCRIPT})
  # The cases are the test_ methods the script itself defines (a class may inherit more).
  file(STRINGS ${A_SCRIPT} lines REGEX "^(class [A-Za-z0-9_]+\\(|    def test_[A-Za-z0-9_]+\\()")
  set(cases)
  set(class "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^class ([A-Za-z0-9_]+)\\(")
      set(class ${CMAKE_MATCH_1})
    elseif(class STREQUAL A_CLASS AND line MATCHES "^    def (test_[A-Za-z0-9_]+)\\(")
      list(APPEND cases ${A_CLASS}.${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(LENGTH cases count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${A_SCRIPT}: no test_ methods in class ${A_CLASS}")
  endif()
  math(EXPR timeout "${A_TIMEOUT} * ${count}")
  if(timeout GREATER 2400)
    set(timeout 2400)
  endif()
  add_test(NAME ${name} COMMAND ${A_PYTHON} ${A_SCRIPT} ${cases})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${timeout}
                       ENVIRONMENT "${A_ENVIRONMENT}")
endfunction()
