# Run by CTest before the tests (see ost_discover_test_suites in OstHelpers.cmake): lists the
# cases of a test program and writes one CTest test per test suite, which runs the suite's
# cases in one process.
function(ost_gtest_suites)
  cmake_parse_arguments(S "" "EXE;PREFIX;WORKING_DIR;OUT;TIMEOUT" "ENV" ${ARGN})
  execute_process(COMMAND "${S_EXE}" --gtest_list_tests WORKING_DIRECTORY "${S_WORKING_DIR}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE listed RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    string(REPLACE "\n" "\n    " listed "${listed}")
    message(FATAL_ERROR "Listing the cases of ${S_EXE} failed (${status}):\n    ${listed}")
  endif()
  # A suite counts as skipped only when every case it ran was skipped: the output then ends
  # with the list of skipped cases, with nothing failed after it. (A skip pattern that matched
  # any skipped case would hide a failure of another case of the suite.)
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [^\n]*(\n\\[  SKIPPED \\] [^\n]*)*\n?$")
  set(content "")
  string(REPLACE "\n" ";" lines "${listed}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with a dot ("Suite." or
    # "Instance/Suite.  # TypeParam = ..."); case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND content
        "add_test([==[${S_PREFIX}${suite}]==] [==[${S_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${S_PREFIX}${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${S_WORKING_DIR}]==]"
        " TIMEOUT ${S_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==] ENVIRONMENT [==[${S_ENV}]==])\n")
    endif()
  endforeach()
  file(WRITE "${S_OUT}" "${content}")
endfunction()
