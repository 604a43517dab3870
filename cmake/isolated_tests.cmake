# Tests that start nodes run through tests/support/isolated, so that no test
# can reach another test's nodes when ctest runs them in parallel: as root
# each runs in a network namespace of its own, otherwise in a block of ports
# reserved for it (see the script). To adopt it, a test needs one line:
#
#   quorvel_isolate_target(my_test)        # before gtest_discover_tests or
#                                          # add_test(NAME .. COMMAND my_test)
#   quorvel_add_isolated_test(NAME name COMMAND program args...)
#
# C++ tests pick their ports with tests/support/free_port.h (link
# quorvel_test_support), Python ones with python/free_ports.py.

set(QUORVEL_ISOLATED "${CMAKE_CURRENT_LIST_DIR}/../tests/support/isolated")
get_filename_component(QUORVEL_ISOLATED "${QUORVEL_ISOLATED}" ABSOLUTE)

add_library(quorvel_test_support INTERFACE)
target_include_directories(quorvel_test_support INTERFACE
  "${CMAKE_CURRENT_LIST_DIR}/../tests/support")

# Every test command of `target` (gtest_discover_tests, or add_test with the
# target as its command) runs isolated.
function(quorvel_isolate_target target)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${target} PROPERTY TEST_LAUNCHER "${QUORVEL_ISOLATED}")
  else()
    # Before TEST_LAUNCHER existed, the emulator was the one prefix that both
    # add_test and gtest_discover_tests put before a target's test commands.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "${QUORVEL_ISOLATED}")
  endif()
endfunction()

# add_test(NAME name COMMAND program args... [WORKING_DIRECTORY dir]) run
# isolated. A target named as the program stands for its file.
function(quorvel_add_isolated_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;WORKING_DIRECTORY" "COMMAND")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "quorvel_add_isolated_test(NAME name COMMAND program args... "
                        "[WORKING_DIRECTORY dir]), not: ${ARGV}")
  endif()
  list(POP_FRONT arg_COMMAND program)
  if(TARGET ${program})
    set(program "$<TARGET_FILE:${program}>")
  endif()
  set(directory)
  if(arg_WORKING_DIRECTORY)
    set(directory WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
  endif()
  add_test(NAME ${arg_NAME} COMMAND "${QUORVEL_ISOLATED}" "${program}" ${arg_COMMAND} ${directory})
endfunction()
