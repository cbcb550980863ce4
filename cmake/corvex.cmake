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
      # Modules are installed inside their R package (corvex_r_package).
      set_target_properties(${t} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${name}
                                            LIBRARY_OUTPUT_DIRECTORY ${CORVEX_DIST}/${v})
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

# R, its headers and libR, for the modules and the packages.
macro(_corvex_find_r)
  find_program(R_COMMAND R REQUIRED)
  execute_process(COMMAND ${R_COMMAND} RHOME OUTPUT_VARIABLE R_HOME_DIR
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${R_COMMAND} CMD config --cppflags OUTPUT_VARIABLE _corvex_r_cppflags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "-I[^ ]+" _corvex_r_includes "${_corvex_r_cppflags}")
  list(TRANSFORM _corvex_r_includes REPLACE "^-I" "")
  find_path(R_INCLUDE_DIR Rinternals.h HINTS ${_corvex_r_includes} ${R_HOME_DIR}/include REQUIRED)
  find_library(R_LIBRARY R HINTS ${R_HOME_DIR}/lib REQUIRED)
endmacro()

# _corvex_read_makevars(<file> <prefix>): sets <prefix>_<NAME> to the list of
# words of every "NAME = value" line of a package's src/Makevars.module.
function(_corvex_read_makevars file prefix)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_][A-Za-z0-9_]*[ \t]*=")
  foreach(line IN LISTS lines)
    if(line MATCHES "[\\$]|\\\\$")
      message(FATAL_ERROR "${file}: keep to plain NAME = value lines: ${line}")
    endif()
    string(REGEX MATCH "^([A-Za-z0-9_]+)[ \t]*=[ \t]*(.*)$" _ "${line}")
    separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_2}")
    set(${prefix}_${CMAKE_MATCH_1} "${words}" PARENT_SCOPE)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

set(CORVEX_RLIB ${CMAKE_BINARY_DIR}/rlib)
set(CORVEX_R_LIBDIR lib/R/site-library CACHE STRING
    "Where cmake --install puts the R packages, under the prefix unless absolute")

# corvex_r_package(<name>): the R package in the current folder. Its module is
# built once per variant into dist/<variant>/<name>.so from the package's own
# build description, src/Makevars.module, which the package's src/Makevars
# reads too (one description for both routes); the exports are tested. The
# package is then installed with these builds into build/rlib/<name>, where the
# tests and the demo load it and from where cmake --install copies it. Sets
# <name>_TARGETS, <name>_MODULE_CXXFLAGS and <name>_MODULE_LIBS in the caller.
function(corvex_r_package name)
  _corvex_find_r()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  _corvex_read_makevars(${dir}/src/Makevars.module mk)
  if(NOT mk_MODULE STREQUAL name)
    message(FATAL_ERROR "${dir}/src/Makevars.module: MODULE is ${mk_MODULE}, not ${name}")
  endif()
  foreach(v IN LISTS CORVEX_VARIANTS)
    if(NOT mk_MARCH_${v} STREQUAL CORVEX_MARCH_${v})
      message(FATAL_ERROR "${dir}/src/Makevars.module: MARCH_${v} differs from ${CORVEX_MARCH_${v}}")
    endif()
  endforeach()
  list(TRANSFORM mk_SOURCES PREPEND ${dir}/src/)
  corvex_variants(${name} MODULE ${mk_SOURCES})
  foreach(t IN LISTS ${name}_TARGETS)
    target_include_directories(${t} SYSTEM PRIVATE ${R_INCLUDE_DIR})
    target_compile_options(${t} PRIVATE ${mk_MODULE_CXXFLAGS})
    target_link_libraries(${t} PRIVATE ${R_LIBRARY} ${mk_MODULE_LIBS})
    corvex_exports(${t} ${mk_EXPORTS})
  endforeach()

  # The processor check the packages load first, built once for all of them.
  if(NOT TARGET cpu_check_r)
    add_library(cpu_check_r MODULE ${CMAKE_SOURCE_DIR}/common/rpackage/cpu_check.cc)
    set_target_properties(cpu_check_r PROPERTIES PREFIX "" OUTPUT_NAME cpu_check
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
    target_include_directories(cpu_check_r PRIVATE ${CMAKE_SOURCE_DIR}/common)
    target_include_directories(cpu_check_r SYSTEM PRIVATE ${R_INCLUDE_DIR})
    target_link_libraries(cpu_check_r PRIVATE ${R_LIBRARY})
  endif()

  set(pkg ${CORVEX_RLIB}/${name})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}-package.stamp)
  file(GLOB_RECURSE package_files CONFIGURE_DEPENDS ${dir}/R/*.R ${dir}/man/*.Rd ${dir}/inst/*)
  set(copy_builds "")
  foreach(v IN LISTS CORVEX_VARIANTS)
    list(APPEND copy_builds COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}/libs/${v}
                            COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}_${v}> ${pkg}/libs/${v}/)
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVEX_RLIB}
    COMMAND ${R_COMMAND} CMD INSTALL --no-libs --no-test-load --library=${CORVEX_RLIB} ${dir}
    ${copy_builds}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:cpu_check_r> ${pkg}/libs/
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${package_files} ${dir}/DESCRIPTION ${dir}/NAMESPACE ${${name}_TARGETS} cpu_check_r
    COMMENT "Installing the R package ${name} with these builds into ${CORVEX_RLIB}")
  add_custom_target(${name}_package ALL DEPENDS ${stamp})
  install(DIRECTORY ${pkg} DESTINATION ${CORVEX_R_LIBDIR} USE_SOURCE_PERMISSIONS)

  # The package folder installs on its own, so the files both packages use are
  # kept in each; they must not drift from common/rpackage and common/.
  set(shared "")
  foreach(f src/Makevars src/cpu_check.cc src/install.libs.R R/load_build.R)
    get_filename_component(base ${f} NAME)
    list(APPEND shared ${dir}/${f} ${CMAKE_SOURCE_DIR}/common/rpackage/${base})
  endforeach()
  list(APPEND shared ${dir}/src/cpu_check.h ${CMAKE_SOURCE_DIR}/common/cpu_check.h)
  add_test(NAME ${name}_shared_files COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-r-package.sh --same ${shared})
  set_tests_properties(${name}_shared_files PROPERTIES LABELS "r;${name}")

  # R's own route, from the source package: R CMD check --as-cran.
  add_test(NAME ${name}_r_cmd_check
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-r-package.sh ${dir} ${CMAKE_CURRENT_BINARY_DIR}/rcheck
                   ${CORVEX_RLIB})
  # COST: rough seconds, so that ctest starts the long tests first.
  set_tests_properties(${name}_r_cmd_check PROPERTIES LABELS "r;rcheck;${name}" TIMEOUT 1200
                                                      COST 45)

  set(${name}_TARGETS ${${name}_TARGETS} PARENT_SCOPE)
  set(${name}_MODULE_CXXFLAGS ${mk_MODULE_CXXFLAGS} PARENT_SCOPE)
  set(${name}_MODULE_LIBS ${mk_MODULE_LIBS} PARENT_SCOPE)
endfunction()

# corvex_r_tests(<package> <testfile>... [R_ONLY <testfile>...]): runs each
# testthat file of the package, installed in build/rlib, once per variant (the
# option <package>.build forcing that build; skipped with a message where the
# processor cannot run it) and, under the label "valgrind", the files before
# R_ONLY again in one R process inside valgrind per variant that valgrind can
# execute: starting R and testthat under valgrind costs far more than the
# tests' light mode (CORVEX_UNDER_VALGRIND), so it is paid once per package
# and build. Files after R_ONLY test R code that calls no native code of the
# package that the other files do not call too; valgrind has nothing to watch
# in them.
function(corvex_r_tests package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "R_ONLY")
  foreach(file IN LISTS arg_UNPARSED_ARGUMENTS arg_R_ONLY)
    get_filename_component(stem ${file} NAME_WE)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    foreach(v IN LISTS CORVEX_VARIANTS)
      set(args $<TARGET_FILE:cpu-check> ${v} ${CORVEX_RLIB} ${package} ${path})
      add_test(NAME ${package}_${stem}_${v} COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-r-tests.sh ${args})
      set_tests_properties(${package}_${stem}_${v} PROPERTIES SKIP_RETURN_CODE 77 LABELS "r;${package}")
    endforeach()
  endforeach()
  set(paths ${arg_UNPARSED_ARGUMENTS})
  list(TRANSFORM paths PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(v IN LISTS CORVEX_VARIANTS)
    if(NOT v STREQUAL "avx512")
      add_test(NAME ${package}_valgrind_${v}
               COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-r-tests.sh --valgrind $<TARGET_FILE:cpu-check> ${v}
                       ${CORVEX_RLIB} ${package} ${paths})
      set_tests_properties(${package}_valgrind_${v} PROPERTIES
                           SKIP_RETURN_CODE 77 LABELS "valgrind;${package}" TIMEOUT 1500
                           COST 60)
    endif()
  endforeach()
endfunction()
