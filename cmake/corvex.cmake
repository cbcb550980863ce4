# Build helpers shared by every deliverable.

set(CORVEX_VARIANTS baseline avx2 avx512)
set(CORVEX_MARCH_baseline x86-64)
set(CORVEX_MARCH_avx2 x86-64-v3)
set(CORVEX_MARCH_avx512 x86-64-v4)

function(_corvex_sanitize target)
  if(CORVEX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# corvex_program(<name> <source>...): a single-variant program in dist/bin.
function(corvex_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE corvex_common)
  _corvex_sanitize(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# corvex_variants(<name> MODULE|EXECUTABLE <source>...)
# Builds <name> once per instruction-set level into dist/<variant>/ under one
# file name, and sets <name>_TARGETS in the caller to the per-variant targets
# (<name>_baseline, <name>_avx2, <name>_avx512).
function(corvex_variants name kind)
  set(targets "")
  foreach(v IN LISTS CORVEX_VARIANTS)
    set(t ${name}_${v})
    if(kind STREQUAL "MODULE")
      add_library(${t} MODULE ${ARGN})
      set_target_properties(${t} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${name}
                                            LIBRARY_OUTPUT_DIRECTORY ${CORVEX_DIST}/${v})
      install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${name}/${v})
    elseif(kind STREQUAL "EXECUTABLE")
      add_executable(${t} ${ARGN})
      set_target_properties(${t} PROPERTIES OUTPUT_NAME ${name}
                                            RUNTIME_OUTPUT_DIRECTORY ${CORVEX_DIST}/${v})
      _corvex_sanitize(${t})
      install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/${name}/${v})
      if(v STREQUAL "baseline")
        install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      endif()
    else()
      message(FATAL_ERROR "corvex_variants: kind must be MODULE or EXECUTABLE, not ${kind}")
    endif()
    target_compile_options(${t} PRIVATE -march=${CORVEX_MARCH_${v}})
    target_compile_definitions(${t} PRIVATE CORVEX_VARIANT="${v}")
    list(APPEND targets ${t})
  endforeach()
  set(${name}_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# corvex_exports(<target> <symbol>...): the shared object exports exactly these
# unmangled symbols. Sources mark them with default visibility; everything else
# is hidden, and a version script keeps anything that slips through local.
# Adds a test that compares the dynamic symbol table with the list.
function(corvex_exports target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  list(JOIN ARGN "; " syms)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: ${syms};\n  local: *;\n};\n")
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:${target}> ${ARGN})
endfunction()

# corvex_r_tests(<module> <testfile>...): runs each testthat file once per
# variant of <module> (skipped with a message where the processor lacks the
# instruction set) and, under the label "valgrind", again inside valgrind on the
# variants valgrind can execute.
function(corvex_r_tests module)
  foreach(file IN LISTS ARGN)
    get_filename_component(stem ${file} NAME_WE)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    foreach(v IN LISTS CORVEX_VARIANTS)
      add_test(NAME ${module}_${stem}_${v}
               COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-r-tests.sh ${v} $<TARGET_FILE:${module}_${v}>
                       ${path})
      set_tests_properties(${module}_${stem}_${v} PROPERTIES SKIP_RETURN_CODE 77 LABELS "r;${module}"
                           ENVIRONMENT "CORVEX_DIST=${CORVEX_DIST}")
      if(NOT v STREQUAL "avx512")
        add_test(NAME ${module}_${stem}_${v}_valgrind
                 COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-r-tests.sh --valgrind ${v}
                         $<TARGET_FILE:${module}_${v}> ${path})
        set_tests_properties(${module}_${stem}_${v}_valgrind PROPERTIES
                             SKIP_RETURN_CODE 77 LABELS "valgrind;${module}"
                             ENVIRONMENT "CORVEX_DIST=${CORVEX_DIST}" TIMEOUT 1500)
      endif()
    endforeach()
  endforeach()
endfunction()
