# Run after a Qt test program is linked: asks it for its test functions
# (-functions) and writes one ctest entry per function into OUT, which the
# test directory includes, so `ctest -R logbook.windows.validate` runs one and
# a failure names the function that failed.
#   EXE      the test program
#   PREFIX   the ctest name prefix ("logbook.windows")
#   OUT      the file to write
#   TIMEOUT  seconds for each entry
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          "${EXE}" -functions
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} -functions failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" fn)
  string(REGEX REPLACE "\\(\\)$" "" fn "${fn}")
  if(fn STREQUAL "" OR NOT fn MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    continue()
  endif()
  string(APPEND content "add_test([=[${PREFIX}.${fn}]=] [=[${EXE}]=] [=[${fn}]=])\n")
  string(APPEND content "set_tests_properties([=[${PREFIX}.${fn}]=] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${TIMEOUT})\n")
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${EXE} -functions listed no test function")
endif()
file(WRITE "${OUT}" "${content}")
