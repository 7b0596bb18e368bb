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

# zarv_test(NAME LABELS ... SOURCES ... DEPS ... [PCH_ASIO] [TIMEOUT s] [INCLUDE_DIRS ...]
#           [DEPENDS targets ...]): a group of GoogleTest sources, run by CTest as one test named
# NAME carrying the given labels, in this folder's build directory; TIMEOUT is for the whole
# group. DEPENDS names targets the cases run (the program, fixtures).
#
# The groups are compiled and linked into one binary, `zarv_tests` (zarv_test_binaries() below,
# after every tests/ folder): each separate binary compiled the same GoogleTest, Asio, fmt and
# standard template code again in its own batches and read the same libraries in its own link.
# CTest runs one process of it per group, restricted with --gtest_filter to the suites the
# group's own sources define (as the binary lists them, with their files); `ctest -N -V -R NAME`
# shows the command, and the binary itself takes --gtest_filter to run a few cases. So a suite
# name belongs to one group, and a file's helpers share batches with other groups' files. A
# group's paths reach its sources through a generated header (like "test_paths.h"), not through
# compile definitions, which every unit of the binary would carry.
#
# One process runs every case of a group. A sanitized process costs 0.2-0.3 CPU-s to start and
# to end, which a process per suite paid some three hundred times in a full run; and the cases
# share what they warm (compiled patterns, parsed files) as when the binary is run by hand.
function(zarv_test name)
  cmake_parse_arguments(A "PCH_ASIO" "TIMEOUT" "SOURCES;DEPS;LABELS;INCLUDE_DIRS;DEPENDS" ${ARGN})
  set(bin zarv_tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1200)
  endif()
  set(sources)
  set(index 0)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
    # A unity batch holds files of one group only (at most 16): files written side by side
    # may share a helper's name, files of other groups would clash with it whenever the
    # order of the folders moves a batch's boundary.
    math(EXPR batch "${index} / 16")
    math(EXPR index "${index} + 1")
    set_source_files_properties(${src} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES UNITY_GROUP "${name}_${batch}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZARV_TEST_BINARIES ${bin})
  set_property(GLOBAL APPEND PROPERTY ZARV_TEST_${bin}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ZARV_TEST_${bin}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZARV_TEST_${bin}_INCLUDE_DIRS ${A_INCLUDE_DIRS})
  set_property(GLOBAL APPEND PROPERTY ZARV_TEST_${bin}_DEPENDS ${A_DEPENDS})
  if(A_PCH_ASIO)
    set_property(GLOBAL PROPERTY ZARV_TEST_${bin}_PCH_ASIO ON)
  endif()
  # The group's line of the binary's table (tab-separated; lists stay ';'-separated).
  set_property(GLOBAL APPEND_STRING PROPERTY ZARV_TEST_${bin}_TABLE
    "${name}\t${A_TIMEOUT}\t${CMAKE_CURRENT_BINARY_DIR}\t${A_LABELS}\t$<TARGET_FILE:${bin}>\t${sources}\n")
endfunction()

# zarv_test_dirs(DIR): add_subdirectory() of every folder under DIR that has a CMakeLists.txt, at
# any depth, parents before their children; npm's node_modules folders are not looked into. A
# tests folder's CMakeLists.txt declares only its own tests and never adds its subfolders.
function(zarv_test_dirs dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/node_modules$")
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      endif()
      zarv_test_dirs(${child})
    endif()
  endforeach()
endfunction()

# The binaries of the zarv_test() groups, and their CTest tests: once a binary is linked, its own
# list of cases (`--gtest_list_tests` with the file of each case) is turned into one CTest test
# per group by cmake/gtest_groups.py, which fails the build when a case belongs to no group or
# would run in two.
function(zarv_test_binaries)
  get_property(bins GLOBAL PROPERTY ZARV_TEST_BINARIES)
  list(REMOVE_DUPLICATES bins)
  foreach(bin IN LISTS bins)
    foreach(what SOURCES DEPS INCLUDE_DIRS DEPENDS PCH_ASIO TABLE)
      get_property(${what} GLOBAL PROPERTY ZARV_TEST_${bin}_${what})
    endforeach()
    list(REMOVE_DUPLICATES DEPS)
    # A group that parses command lines links every command (zarv_commands, the whole of
    # zarv_app); the binary cannot also link zarv_app plainly.
    if(zarv_commands IN_LIST DEPS)
      list(REMOVE_ITEM DEPS zarv_app)
    endif()
    add_executable(${bin} ${SOURCES})
    set_target_properties(${bin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                            UNITY_BUILD_MODE GROUP)
    # zarv_base for every test: the precompiled headers below are built with its flags.
    target_link_libraries(${bin} PRIVATE ${DEPS} zarv_base GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${bin} PRIVATE ${CMAKE_BINARY_DIR}/generated ${INCLUDE_DIRS})
    # Line tables are all a failing test's backtrace needs; full debug info doubles its objects.
    target_compile_options(${bin} PRIVATE $<$<CONFIG:Debug>:-g1>)
    # GoogleTest's and GoogleMock's headers cost each test unit about 3 s to parse: they come
    # precompiled (built once, with the binary's own flags), with the Asio headers when some
    # group uses Asio.
    if(PCH_ASIO)
      target_link_libraries(${bin} PRIVATE zarv_asio)
      target_precompile_headers(${bin} PRIVATE ${ZARV_ASIO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    else()
      target_precompile_headers(${bin} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    if(DEPENDS)
      add_dependencies(${bin} ${DEPENDS})
    endif()

    set(dir ${CMAKE_BINARY_DIR}/tests)
    file(GENERATE OUTPUT ${dir}/${bin}_groups.txt CONTENT "root\t${CMAKE_SOURCE_DIR}\n${TABLE}")
    add_custom_command(OUTPUT ${dir}/${bin}_groups.cmake
      COMMAND ${ZARV_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/gtest_groups.py
              $<TARGET_FILE:${bin}> ${dir}/${bin}_groups.txt ${dir}/${bin}_groups.cmake
      DEPENDS ${bin} ${dir}/${bin}_groups.txt ${CMAKE_SOURCE_DIR}/cmake/gtest_groups.py
      COMMENT "Listing the cases of ${bin} by group"
      VERBATIM)
    add_custom_target(${bin}_groups ALL DEPENDS ${dir}/${bin}_groups.cmake)
    # Until the binary is built there are no groups to run: one failing test says so.
    file(WRITE ${dir}/${bin}_include.cmake
      "if(EXISTS \"${dir}/${bin}_groups.cmake\")\n"
      "  include(\"${dir}/${bin}_groups.cmake\")\n"
      "else()\n"
      "  add_test(${bin}_NOT_BUILT ${bin}_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/${bin}_include.cmake)
  endforeach()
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
# `python3 SCRIPT CLASS.test_x` runs one case. The suites share tests/e2e_support and tools/
# through PYTHONPATH, set here only; a script never reaches into another test's directory.
set(ZARV_E2E_PYTHONPATH "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests:${CMAKE_SOURCE_DIR}/tools")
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
                       ENVIRONMENT "${A_ENVIRONMENT};${ZARV_E2E_PYTHONPATH}")
endfunction()
