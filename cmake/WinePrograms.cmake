# Programs for Wine: Winelib modules built with winegcc, and Windows (PE)
# programs built with mingw-w64. Each lands in OUTPUT_DIR in Wine's own
# layout, <arch>-unix for a Winelib .so and <arch>-windows for a PE file,
# so that the folder serves as a WINEDLLPATH entry as it stands.

set(BRISANDE_WINE_PROGRAMS AUTO CACHE STRING
    "The programs for Wine (Winelib pmkeep, webwrap): ON (required), AUTO (when their tools are found) or OFF")
set_property(CACHE BRISANDE_WINE_PROGRAMS PROPERTY STRINGS ON AUTO OFF)

# Says why a program for Wine is not built; an error when they are required.
function(wine_program_unavailable what reason)
  if(BRISANDE_WINE_PROGRAMS STREQUAL "ON")
    message(FATAL_ERROR "Cannot build ${what}: ${reason} (BRISANDE_WINE_PROGRAMS=ON asks for it)")
  endif()
  message(STATUS "Not building ${what}: ${reason}")
endfunction()

find_program(WINEGCC winegcc)
find_program(WINEBUILD winebuild)

# The Wine architecture this build makes Winelib modules for, and the cross
# target winegcc must hand to its compiler (empty for a native build).
if(BRISANDE_I386)
  set(BRISANDE_WINE_ARCH i386)
  set(BRISANDE_WINE_MULTIARCH i386-linux-gnu)
else()
  set(BRISANDE_WINE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(BRISANDE_WINE_MULTIARCH ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
set(_winelib_target "")
get_filename_component(_cxx_name "${CMAKE_CXX_COMPILER}" NAME)
if(CMAKE_CROSSCOMPILING AND _cxx_name MATCHES "^(.+)-g\\+\\+(-[0-9.]+)?$")
  set(_winelib_target ${CMAKE_MATCH_1})
endif()

# Where the target's Wine development files are: the machine's own (native,
# or a cross build with the target's libwine-dev installed), or an unpacked
# tree of the target's Wine packages (scripts/wine-i386-tree.sh).
set(_tree "")
if(BRISANDE_I386)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-i386-tree.sh --where
                  OUTPUT_VARIABLE _tree OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT EXISTS "${_tree}/.brisande-wine-i386")
    set(_tree "")
  endif()
endif()
set(BRISANDE_WINE_SYSROOT "${_tree}" CACHE PATH
    "Unpacked Wine packages of the target to build Winelib modules against (empty: the machine's own)")

if(BRISANDE_WINE_SYSROOT)
  set(_roots "${BRISANDE_WINE_SYSROOT}/usr")
else()
  set(_roots /usr /usr/local)
endif()
set(_wine_lib_dirs "")
foreach(_root IN LISTS _roots)
  list(APPEND _wine_lib_dirs ${_root}/lib/${BRISANDE_WINE_MULTIARCH}/wine/${BRISANDE_WINE_ARCH}-unix
                             ${_root}/lib/wine/${BRISANDE_WINE_ARCH}-unix)
endforeach()
find_path(LIBWINE_DIR libwine.so.1 PATHS ${_wine_lib_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# Whether a Winelib module can be built here; the reason when it cannot.
set(WINELIB_REASON "")
if(NOT BRISANDE_WINE_PROGRAMS)
  set(WINELIB_REASON "BRISANDE_WINE_PROGRAMS is OFF")
elseif(NOT WINEGCC OR NOT WINEBUILD)
  set(WINELIB_REASON "winegcc or winebuild not found")
elseif(NOT LIBWINE_DIR)
  if(BRISANDE_I386)
    set(WINELIB_REASON "no i386 libwine.so.1: run scripts/setup.sh (it unpacks the i386 Wine packages) or set BRISANDE_WINE_SYSROOT")
  else()
    set(WINELIB_REASON "libwine.so.1 not found")
  endif()
endif()

# The folders of Wine's layout for this build's architecture and for a PE
# program's: <arch>-unix for a Winelib .so, <arch>-windows for a PE file.
function(_wine_arch_dir arch out)
  if(arch STREQUAL "x86_64")
    set(${out} x86_64 PARENT_SCOPE)
  else()
    set(${out} i386 PARENT_SCOPE)
  endif()
endfunction()

# winelib_program(<target> MODULE <name>.exe SOURCES <file>... IMPORTS <dll>...
#     [FLAGS <flag>...] [LINK <arg>...] [RPATH <dir>...] [DEPENDS <file>...]
#     [COMPONENT <component>])
# A Winelib program, declared as a Makefile.in of Wine's own declares one.
# Built into <build folder>/lib/<arch>-unix/MODULE.so with, in
# <arch>-windows, the fake PE module that lets Wine start the .so as a
# Windows program (the script winegcc writes beside it would run it as a
# Unix process instead), so that the folder serves as a WINEDLLPATH entry
# as it stands. With COMPONENT both install into lib/brisande/ of the same
# layout. Target properties: WINE_MODULE_DIR (that folder), WINE_MODULE_FILE
# (the .so) and WINE_IMPORTS.
function(winelib_program target)
  cmake_parse_arguments(PARSE_ARGV 1 W "" "MODULE;COMPONENT" "SOURCES;IMPORTS;FLAGS;LINK;RPATH;DEPENDS")
  set(_wg ${WINEGCC})
  set(_wb ${WINEBUILD})
  if(_winelib_target)
    list(APPEND _wg -b ${_winelib_target})
    list(APPEND _wb -b ${_winelib_target})
  endif()
  if(BRISANDE_WINE_SYSROOT)
    list(APPEND _wg --sysroot=${BRISANDE_WINE_SYSROOT})
  endif()
  set(_lib ${CMAKE_CURRENT_BINARY_DIR}/lib)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/winelib-${target})
  set(_so ${_lib}/${BRISANDE_WINE_ARCH}-unix/${W_MODULE}.so)
  set(_fake ${_lib}/${BRISANDE_WINE_ARCH}-windows/${W_MODULE})
  set(_objects "")
  foreach(_src IN LISTS W_SOURCES)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(_name ${_src} NAME_WE)
    set(_obj ${_work}/${_name}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_work}
      COMMAND ${_wg} -c ${BRISANDE_CXX_COMMAND_FLAGS} ${W_FLAGS} -o ${_obj} ${_src}
      DEPENDS ${_src} ${W_DEPENDS} VERBATIM)
    list(APPEND _objects ${_obj})
  endforeach()
  # The library search path names the target's folders, never the tree's.
  set(_rpath "")
  foreach(_dir IN LISTS W_RPATH)
    string(LENGTH "${BRISANDE_WINE_SYSROOT}" _n)
    string(SUBSTRING "${_dir}" 0 ${_n} _head)
    if(BRISANDE_WINE_SYSROOT AND _head STREQUAL BRISANDE_WINE_SYSROOT)
      string(SUBSTRING "${_dir}" ${_n} -1 _dir)
    endif()
    list(APPEND _rpath ${_dir})
  endforeach()
  list(JOIN _rpath ":" _rpath)
  set(_rpath_flag "")
  if(_rpath)
    set(_rpath_flag -Wl,-rpath,${_rpath})
  endif()
  list(TRANSFORM W_IMPORTS PREPEND -l OUTPUT_VARIABLE _libs)
  add_custom_command(OUTPUT ${_so} ${_fake}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_lib}/${BRISANDE_WINE_ARCH}-unix
            ${_lib}/${BRISANDE_WINE_ARCH}-windows
    COMMAND ${_wg} ${BRISANDE_LINK_COMMAND_FLAGS} ${W_FLAGS} -o ${_work}/${W_MODULE} ${_objects}
            ${_libs} ${W_LINK} ${_rpath_flag}
    COMMAND ${CMAKE_COMMAND} -E copy ${_work}/${W_MODULE}.so ${_so}
    COMMAND ${_wb} --fake-module --exe --subsystem windows -F ${W_MODULE} -o ${_fake}
    DEPENDS ${_objects} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_so} ${_fake})
  set_target_properties(${target} PROPERTIES
    WINE_MODULE_DIR ${_lib} WINE_MODULE_FILE ${_so} WINE_IMPORTS "${W_IMPORTS}")
  if(W_COMPONENT)
    # Wine loads both modules itself: neither is run directly.
    install(FILES ${_so} DESTINATION ${CMAKE_INSTALL_LIBDIR}/brisande/${BRISANDE_WINE_ARCH}-unix
            COMPONENT ${W_COMPONENT})
    install(FILES ${_fake} DESTINATION ${CMAKE_INSTALL_LIBDIR}/brisande/${BRISANDE_WINE_ARCH}-windows
            COMPONENT ${W_COMPONENT})
  endif()
endfunction()

# pe_program(<target> ARCH x86_64|i686 MODULE <name>.exe SOURCES <file>...
#     [IMPORTS <dll>...] [FLAGS <flag>...] [LINK <arg>...] [DEPENDS <file>...]
#     [COMPONENT <component>] [OUTPUT_DIR <folder>])
# A Windows program linked by mingw-w64 with address-space randomisation
# (high-entropy on x86_64) and a non-executable stack and heap, into
# <build folder>/lib/<arch>-windows (OUTPUT_DIR instead of lib, for a
# build beside a Winelib module of the same name), with COMPONENT installed into
# lib/brisande/<arch>-windows. It takes its own flags only: CFLAGS and the
# like are for the Linux compilers. Target properties: PE_FILE,
# WINE_MODULE_DIR and WINE_IMPORTS.
function(pe_program target)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "ARCH;MODULE;COMPONENT;OUTPUT_DIR" "SOURCES;IMPORTS;FLAGS;LINK;DEPENDS")
  _wine_arch_dir(${P_ARCH} _arch)
  if(P_ARCH STREQUAL "x86_64")
    set(_aslr -Wl,--dynamicbase,--high-entropy-va,--nxcompat)
  else()
    set(_aslr -Wl,--dynamicbase,--nxcompat)
  endif()
  set(_lib ${CMAKE_CURRENT_BINARY_DIR}/lib)
  if(P_OUTPUT_DIR)
    set(_lib ${P_OUTPUT_DIR})
  endif()
  set(_exe ${_lib}/${_arch}-windows/${P_MODULE})
  set(_sources)
  foreach(_src IN LISTS P_SOURCES)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _sources ${_src})
  endforeach()
  list(TRANSFORM P_IMPORTS PREPEND -l OUTPUT_VARIABLE _libs)
  add_custom_command(OUTPUT ${_exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_lib}/${_arch}-windows
    COMMAND ${MINGW_${P_ARCH}_CXX} ${BRISANDE_WARNING_FLAGS} ${P_FLAGS} ${_aslr} -o ${_exe} ${_sources}
            ${P_LINK} ${_libs}
    DEPENDS ${_sources} ${P_DEPENDS} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_exe})
  set_target_properties(${target} PROPERTIES PE_FILE ${_exe} WINE_MODULE_DIR ${_lib} WINE_IMPORTS "${P_IMPORTS}")
  if(P_COMPONENT)
    # Wine reads a PE program; nothing runs it directly, so it is not executable.
    install(FILES ${_exe} DESTINATION ${CMAKE_INSTALL_LIBDIR}/brisande/${_arch}-windows COMPONENT ${P_COMPONENT})
  endif()
endfunction()

foreach(_arch x86_64 i686)
  find_program(MINGW_${_arch}_CXX ${_arch}-w64-mingw32-g++)
  find_program(MINGW_${_arch}_OBJDUMP NAMES ${_arch}-w64-mingw32-objdump objdump)
endforeach()

# The Wine suite (tests/wine) runs in the host build with wine, wineserver,
# the x86_64 cross compiler for its Windows test client and the Winelib
# tools; the tools' own folders add their cases to it (brisande_wine_test).
set(BRISANDE_WINE_SUITE OFF)
if(BUILD_TESTING AND NOT BRISANDE_I386 AND BRISANDE_WINE_TESTS)
  find_program(WINE wine)
  find_program(WINESERVER wineserver)
  if(WINE AND WINESERVER AND MINGW_x86_64_CXX AND NOT WINELIB_REASON)
    set(BRISANDE_WINE_SUITE ON)
  elseif(BRISANDE_WINE_TESTS STREQUAL "AUTO")
    message(STATUS "Skipping the Wine suite: wine, wineserver, x86_64-w64-mingw32-g++ or the Winelib tools are missing")
  else()
    message(FATAL_ERROR "The Wine suite needs wine, wineserver, x86_64-w64-mingw32-g++ and the Winelib tools (BRISANDE_WINE_TESTS=ON asks for it)")
  endif()
endif()
set(BRISANDE_WINE_TEST_STATE ${CMAKE_BINARY_DIR}/tests/wine/state)

# brisande_wine_test(<name> LABEL <tool> COMMAND <command>... [ENVIRONMENT <NAME=value>...])
# A case of the Wine suite: it runs in the suite's one headless prefix, the
# cases taking turns in it, with the Windows test client at hand.
function(brisande_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "LABEL" "COMMAND;ENVIRONMENT")
  if(NOT BRISANDE_WINE_SUITE)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  # The time-out only guards against a hang: on a busy machine one wineboot
  # alone has taken over a minute, and a case runs many Wine programs.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
    TIMEOUT 900 LABELS "wine;${T_LABEL}"
    ENVIRONMENT "WINE_TEST_STATE=${BRISANDE_WINE_TEST_STATE};WINE_TEST_CLIENT=$<TARGET_PROPERTY:wineclient,PE_FILE>;${T_ENVIRONMENT}")
endfunction()
