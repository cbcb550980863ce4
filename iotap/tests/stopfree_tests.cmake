# Tests of iotap --stop-free: its own groups, and the ptrace mode's groups run
# again with --stop-free (same output expected). Skipped where eBPF cannot run.
add_executable(stopfree_check stopfree_check.cpp harness.cpp)
target_link_libraries(stopfree_check PRIVATE Threads::Threads)
set_target_properties(stopfree_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

foreach(group overflow untouched threads programs exits refused)
  add_test(NAME iotap_stopfree_${group} COMMAND stopfree_check $<TARGET_FILE:iotap> ${group})
  set_tests_properties(iotap_stopfree_${group} PROPERTIES LABELS "program" TIMEOUT 300
                                                          SKIP_RETURN_CODE 77)
endforeach()
foreach(group bytes headers render duplicates threads follow signals spawning stops endings calls
              output)
  add_test(NAME iotap_stopfree_as_${group}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/stopfree-suite.sh $<TARGET_FILE:iotap>
                   $<TARGET_FILE:iotap_check> ${group})
  set_tests_properties(iotap_stopfree_as_${group} PROPERTIES LABELS "program" TIMEOUT 300
                                                             SKIP_RETURN_CODE 77)
endforeach()
