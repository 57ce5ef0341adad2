# Install destinations that depend on the prefix. Configuration goes to the
# full sysconfdir (/etc for --prefix /usr); the systemd unit goes to a folder
# that a packager sets, under the prefix by default, so that a scratch
# install never writes into the machine's own unit folder.

set(BRISANDE_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Folder for systemd units, relative to the install prefix or absolute (Debian: pkg-config --variable=systemdsystemunitdir systemd)")

# A full destination that lies under the configured prefix is given relative
# to it, so that `cmake --install --prefix` still moves it along.
function(_brisande_destination out full)
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" _n)
  string(SUBSTRING "${full}/" 0 ${_n} _head)
  if(_head STREQUAL "${CMAKE_INSTALL_PREFIX}/" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/")
    string(SUBSTRING "${full}" ${_n} -1 _rest)
    set(${out} "${_rest}" PARENT_SCOPE)
  else()
    set(${out} "${full}" PARENT_SCOPE)
  endif()
endfunction()

# brisande_install_config(FILE SUBDIR [RENAME name] COMPONENT c)
function(brisande_install_config file subdir)
  cmake_parse_arguments(C "" "RENAME;COMPONENT" "" ${ARGN})
  _brisande_destination(_dest "${CMAKE_INSTALL_FULL_SYSCONFDIR}/${subdir}")
  if(C_RENAME)
    install(FILES ${file} DESTINATION ${_dest} RENAME ${C_RENAME} COMPONENT ${C_COMPONENT})
  else()
    install(FILES ${file} DESTINATION ${_dest} COMPONENT ${C_COMPONENT})
  endif()
endfunction()

# brisande_install_unit(FILE COMPONENT c): the unit names the installed
# daemon (@SBINDIR@), so it is filled in at install time, when the prefix is
# final, and written straight to its destination.
function(brisande_install_unit file)
  cmake_parse_arguments(U "" "COMPONENT" "" ${ARGN})
  get_filename_component(_name ${file} NAME)
  install(CODE "
    set(_brisande_template [[${CMAKE_CURRENT_SOURCE_DIR}/${file}]])
    set(_brisande_unit [[${_name}]])
    set(_brisande_unitdir [[${BRISANDE_SYSTEMD_UNITDIR}]])
    set(_brisande_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/InstallUnit.cmake]])
  " COMPONENT ${U_COMPONENT})
endfunction()
