# Warnings and hardening for every Linux compile, CMake's own and the Winelib
# commands alike. Flags given in CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS (for
# example dpkg-buildflags') come first and win: a default below is added
# only where they do not already decide the matter.

option(BRISANDE_WERROR "Treat compiler warnings as errors" OFF)
option(BRISANDE_HARDENING "Default to FORTIFY, a stack protector, PIE and full RELRO" ON)

set(BRISANDE_WARNING_FLAGS -Wall -Wextra)
if(BRISANDE_WERROR)
  list(APPEND BRISANDE_WARNING_FLAGS -Werror)
endif()
add_compile_options(${BRISANDE_WARNING_FLAGS})

set(BRISANDE_HARDENING_COMPILE_FLAGS "")
set(BRISANDE_HARDENING_LINK_FLAGS "")
if(BRISANDE_HARDENING)
  set(_given_compile "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
  set(_given_link "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
  # glibc's checks need the optimiser; without it they only warn.
  if(NOT _given_compile MATCHES "_FORTIFY_SOURCE" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND BRISANDE_HARDENING_COMPILE_FLAGS -D_FORTIFY_SOURCE=2)
  endif()
  if(NOT _given_compile MATCHES "-f(no-)?stack-protector")
    list(APPEND BRISANDE_HARDENING_COMPILE_FLAGS -fstack-protector-strong)
  endif()
  if(NOT _given_link MATCHES "relro")
    list(APPEND BRISANDE_HARDENING_LINK_FLAGS -Wl,-z,relro)
  endif()
  if(NOT _given_link MATCHES "-z,(lazy|now)")
    list(APPEND BRISANDE_HARDENING_LINK_FLAGS -Wl,-z,now)
  endif()
  # Position-independent executables (a program that must sit at a fixed
  # address turns this off for itself).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
add_compile_options(${BRISANDE_HARDENING_COMPILE_FLAGS})
add_link_options(${BRISANDE_HARDENING_LINK_FLAGS})

# The flags of a C++ compile and of a link that this build runs through a
# command of its own (winegcc): the user's and the build type's flags, then
# the defaults above.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
separate_arguments(_cxx UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_type}}")
separate_arguments(_link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${_type}}")
set(BRISANDE_CXX_COMMAND_FLAGS ${_cxx} ${BRISANDE_HARDENING_COMPILE_FLAGS} ${BRISANDE_WARNING_FLAGS})
set(BRISANDE_LINK_COMMAND_FLAGS ${_link} ${BRISANDE_HARDENING_LINK_FLAGS})
