# Lists the cases of an end-to-end binary (outside any sandbox: listing runs
# no test) and writes one CTest test per case that runs it in a sandbox.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${TEST_EXECUTABLE} failed (${rc}): ${err}")
endif()

set(script "set(${LIST_VAR})\n")
# Comments ("# GetParam() = ...") may hold ';' or brackets: drop them first.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" listing_lines "${listing}")
set(suite "")
foreach(line IN LISTS listing_lines)
  string(REGEX REPLACE " +$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    string(STRIP "${line}" suite)
    continue()
  endif()
  string(STRIP "${line}" case)
  set(full "${suite}${case}")
  if(full MATCHES "(^|\\.|/)DISABLED_")
    continue()
  endif()
  set(test "e2e.${full}")
  string(APPEND script
    "add_test([==[${test}]==] [==[${LAUNCHER}]==] --build [==[${BUILD_DIR}]==] -- "
    "[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${full}]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n"
    "list(APPEND ${LIST_VAR} [==[${test}]==])\n")
endforeach()
file(WRITE ${OUT} "${script}")
