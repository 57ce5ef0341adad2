# How a tool declares its tests: a GoogleTest program, and a libFuzzer target
# with its bounded run. Every test gets the tool's label, so that
# `ctest -L <tool>` runs all of a tool's tests.

# brisande_test_program(<target> LABEL <tool> SOURCES <file>...
#     [LIBRARIES <lib>...] [DEFINITIONS <def>...] [DEPENDS <target>...]
#     [TIMEOUT <seconds>] [NO_MAIN] [PRE_TEST])
# Links the shared test support and GoogleTest (its main unless NO_MAIN),
# names the tests "<tool>.<suite>.<test>" and runs them, like their
# discovery, through the build's emulator on a 32-bit build. PRE_TEST lists
# the tests when ctest runs rather than when the program is built.
function(brisande_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 T "NO_MAIN;PRE_TEST" "LABEL;TIMEOUT" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS")
  if(NOT T_LABEL OR NOT T_SOURCES)
    message(FATAL_ERROR "brisande_test_program(${target}): LABEL and SOURCES are required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  set(_gtest GTest::gtest GTest::gtest_main)
  if(T_NO_MAIN)
    set(_gtest GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE brisande_test_support ${T_LIBRARIES} ${_gtest})
  target_compile_definitions(${target} PRIVATE ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  set(_mode)
  if(T_PRE_TEST)
    set(_mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${T_LABEL}." DISCOVERY_TIMEOUT 60 ${_mode}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# brisande_fuzz_target(<target> LABEL <tool> SOURCES <file>... [LIBRARY <target>]
#     [INCLUDES <dir>...] [DEPENDS <file>...] TEST <name> RUN <command>... [TIMEOUT <seconds>])
# Builds a libFuzzer target with clang beside the main build (host build
# only: the sanitizers under qemu-user are not reliable). LIBRARY names a
# static library of this folder whose sources, include folders and
# definitions the target takes as they are declared there, so that they are
# listed once. With BRISANDE_FUZZ it is built with everything and the test
# runs RUN, in which the word FUZZER stands for the target's file; without,
# it is built on request.
function(brisande_fuzz_target target)
  cmake_parse_arguments(PARSE_ARGV 1 F "" "LABEL;TEST;TIMEOUT;LIBRARY" "SOURCES;INCLUDES;DEPENDS;RUN")
  if(CMAKE_CROSSCOMPILING OR BRISANDE_I386)
    message(STATUS "Not building the fuzz target ${target} (host build only)")
    return()
  endif()
  find_program(BRISANDE_CLANGXX NAMES clang++ clang++-14)
  if(NOT BRISANDE_CLANGXX)
    if(BRISANDE_FUZZ)
      message(FATAL_ERROR "BRISANDE_FUZZ needs clang++")
    endif()
    message(STATUS "Not building the fuzz target ${target} (no clang++)")
    return()
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 300)
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(_sources)
  set(_extra)
  set(_libs)
  if(F_LIBRARY)
    # Its own sources (instrumented with the rest), folders and definitions;
    # sanitizers want one compiler for the whole program.
    get_target_property(_lib_sources ${F_LIBRARY} SOURCES)
    get_target_property(_lib_dir ${F_LIBRARY} SOURCE_DIR)
    foreach(_s IN LISTS _lib_sources)
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_lib_dir})
      list(APPEND _sources ${_s})
    endforeach()
    set(_inc $<TARGET_PROPERTY:${F_LIBRARY},INTERFACE_INCLUDE_DIRECTORIES>)
    set(_def $<TARGET_PROPERTY:${F_LIBRARY},INTERFACE_COMPILE_DEFINITIONS>)
    list(APPEND _extra -pthread "$<$<BOOL:${_inc}>:-I$<JOIN:${_inc},$<SEMICOLON>-I>>"
         "$<$<BOOL:${_def}>:-D$<JOIN:${_def},$<SEMICOLON>-D>>")
    set(_libs -ldl)
    # The library is rebuilt when one of its headers changes: so is this.
    list(APPEND F_DEPENDS ${F_LIBRARY})
  endif()
  foreach(_s IN LISTS F_SOURCES)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _sources ${_s})
  endforeach()
  set(_includes)
  foreach(_i IN LISTS F_INCLUDES)
    cmake_path(ABSOLUTE_PATH _i BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _includes -I${_i})
  endforeach()
  list(TRANSFORM BRISANDE_DEFINITIONS PREPEND -D OUTPUT_VARIABLE _definitions)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${BRISANDE_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra ${_definitions}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            ${_includes} ${_extra} ${_sources} -o ${_out} ${_libs}
    DEPENDS ${_sources} ${F_DEPENDS}
    COMMAND_EXPAND_LISTS
    COMMENT "Building the fuzz target ${target} with clang")
  if(BRISANDE_FUZZ)
    add_custom_target(${target} ALL DEPENDS ${_out})
    list(TRANSFORM F_RUN REPLACE "^FUZZER$" ${_out})
    add_test(NAME ${F_TEST} COMMAND ${F_RUN})
    set_tests_properties(${F_TEST} PROPERTIES TIMEOUT ${F_TIMEOUT} LABELS ${F_LABEL})
    message(STATUS "Building the fuzz target ${target} with ${BRISANDE_CLANGXX}")
  else()
    add_custom_target(${target} DEPENDS ${_out})
    message(STATUS "Not building the fuzz target ${target} with the rest (BRISANDE_FUZZ); make ${target} builds it")
  endif()
endfunction()

# brisande_require_programs(<suite> <program>...): a suite that is turned on
# fails to configure, naming what is missing, when its programs are not here.
function(brisande_require_programs suite)
  set(_missing "")
  foreach(_tool IN LISTS ARGN)
    find_program(_found_${_tool} ${_tool} PATHS /usr/sbin /sbin)
    if(NOT _found_${_tool})
      list(APPEND _missing ${_tool})
    endif()
  endforeach()
  if(_missing)
    message(FATAL_ERROR "The ${suite} needs ${_missing} (scripts/setup.sh installs them)")
  endif()
endfunction()
