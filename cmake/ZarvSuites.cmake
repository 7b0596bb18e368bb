# Run after a test binary is linked: lists its GoogleTest cases and writes one CTest test per
# test suite (the binary run with --gtest_filter=Suite.*). A sanitized process costs a few
# tenths of a second to start and to end, so one process per suite instead of one per case
# takes minutes off a full run, and the cases of a suite share what they warm (compiled
# patterns, parsed files) as they do when the binary is run by hand.
#
# Inputs: EXE, NAME, DIR (the working directory), OUT (the file to write), LABELS (;-separated, passed with | in place of ;),
# TIMEOUT (seconds per case).
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${errors}")
endif()
string(REPLACE "|" ";" labels "${LABELS}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${TIMEOUT} * ${count_${suite}}")
  if(timeout GREATER 1200)
    set(timeout 1200)
  endif()
  set(test "${NAME}:${suite}")
  string(APPEND script
    "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${timeout} LABELS [==[${labels}]==]
      WORKING_DIRECTORY [==[${DIR}]==])\n")
endforeach()
file(WRITE "${OUT}" "${script}")
