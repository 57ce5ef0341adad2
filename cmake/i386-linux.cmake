# Builds the Linux tools for 32-bit x86, their real target, with Debian's
# cross compilers (crossbuild-essential-i386), the same toolchain that
# `dpkg-buildpackage -a i386` uses. This kernel may not run i386 ELF files
# itself, so ctest starts every test program through qemu-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_I386 qemu-i386 REQUIRED)
# qemu-i386 runs the programs on Debian's own i386 run-time at the host's
# /lib/ld-linux.so.2 and /usr/lib32 (libc6-i386, lib32stdc++6), the same
# glibc the target installs. The cross toolchain's private copy of libc
# (an older 2.36 build) hangs in fork() under qemu-user here.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
