# Read by CTest, not by the project's configuration: registers one test per GoogleTest suite of a test
# executable, named "<Suite>.*" and running that suite alone. A test case is a few milliseconds, while
# starting a sanitizer-built executable takes a third of a second; one process for each suite instead of
# each case takes that cost off a thousand cases, and a suite is still small enough to run in parallel
# with the others. The suites are listed again only when the executable is newer than the list.
#
# quorvane_register_suites(<target> <executable> <list file> <working directory>)
# Sets <target>_TESTS to the registered test names, for include files read after this one.
function(quorvane_register_suites target executable list_file working_directory)
  if(NOT EXISTS "${executable}")
    # A build that did not make this executable (ThreadSanitizer's makes only its subset) shows it as
    # one test that cannot run, which the label filters of such a build leave out.
    add_test("${target}_NOT_BUILT" "${target}_NOT_BUILT")
    set(${target}_TESTS "${target}_NOT_BUILT" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${list_file}" OR "${executable}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${executable}" --gtest_list_tests WORKING_DIRECTORY "${working_directory}"
                    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${executable} --gtest_list_tests failed (${result}):\n${listing}${errors}")
    endif()
    # Suites stand at the start of a line and end with a dot (a parameterised or typed suite adds a
    # comment after it); their cases follow indented.
    string(REPLACE "\n" ";" lines "${listing}")
    set(script "")
    set(names "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND names "${suite}.*")
        string(APPEND script
               "add_test([==[${suite}.*]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
               "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]"
               " SKIP_RETURN_CODE 77)\n")
      endif()
    endforeach()
    string(APPEND script "set(${target}_TESTS [==[${names}]==])\n")
    file(WRITE "${list_file}" "${script}")
  endif()
  include("${list_file}")
  set(${target}_TESTS "${${target}_TESTS}" PARENT_SCOPE)
endfunction()
