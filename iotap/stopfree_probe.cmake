# The kernel-side probe of --stop-free: compiled for the BPF target with
# clang, then turned into a header of instructions that iotap compiles in.
find_program(CLANG_BPF NAMES clang-14 clang REQUIRED)
add_executable(bpf_embed bpf_embed.cpp)
set_target_properties(bpf_embed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

set(probe_src ${CMAKE_CURRENT_SOURCE_DIR}/stopfree_probe.bpf.c)
set(probe_obj ${CMAKE_CURRENT_BINARY_DIR}/stopfree_probe.bpf.o)
set(probe_h ${CMAKE_CURRENT_BINARY_DIR}/generated/stopfree_probe.h)
set(exit_h ${CMAKE_CURRENT_BINARY_DIR}/generated/stopfree_exit.h)
set(signal_h ${CMAKE_CURRENT_BINARY_DIR}/generated/stopfree_signal.h)
# The host's multiarch directory holds the asm/ headers linux/bpf.h needs.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch OUTPUT_VARIABLE multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
add_custom_command(
  OUTPUT ${probe_obj}
  COMMAND ${CLANG_BPF} -target bpf -O2 -g0 -Wall -Werror -I/usr/include/${multiarch}
          -I${CMAKE_CURRENT_SOURCE_DIR} -c ${probe_src} -o ${probe_obj}
  DEPENDS ${probe_src} ${CMAKE_CURRENT_SOURCE_DIR}/stopfree_abi.h
  COMMENT "Compiling the --stop-free probe")
add_custom_command(
  OUTPUT ${probe_h} ${exit_h} ${signal_h}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND bpf_embed ${probe_obj} raw_tracepoint/sys_exit Probe ${probe_h}
  COMMAND bpf_embed ${probe_obj} raw_tracepoint/sched_process_exit Exit ${exit_h}
  COMMAND bpf_embed ${probe_obj} raw_tracepoint/signal_generate Signal ${signal_h}
  DEPENDS bpf_embed ${probe_obj})
add_custom_target(iotap_probe DEPENDS ${probe_h} ${exit_h} ${signal_h})
add_dependencies(iotap iotap_probe)
target_include_directories(iotap PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
set_source_files_properties(stopfree_bpf.cpp PROPERTIES OBJECT_DEPENDS "${probe_h};${exit_h};${signal_h}")
