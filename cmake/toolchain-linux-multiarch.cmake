# SPDX-License-Identifier: Apache-2.0
# Shared by the ARM toolchain files: a Debian cross compiler whose target
# libraries come from Debian's multiarch packages of the target architecture
# (dpkg --add-architecture, then libpng-dev:arm64 and so on), installed
# beside the host's in /usr/lib/<triplet> and /usr/include/<triplet>.
# Set ZEL_CROSS_TRIPLET, ZEL_CROSS_PROCESSOR and ZEL_CROSS_QEMU before
# including it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZEL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLET}-g++)

# Headers and libraries of the target architecture only; programs of the host.
# /usr is searched as the target root: its <triplet> folders hold the target's
# libraries, its shared folders the headers and CMake files that every
# architecture uses.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /usr/lib/i386-linux-gnu /usr/include/x86_64-linux-gnu)

# pkg-config reads the target's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so test
# discovery and ctest work on an x86 machine. The target's C library comes
# from the multiarch libc6 package (/lib/ld-linux-*.so). ZEL_CROSS_NATIVE
# runs them directly instead, on a system that runs them itself.
if(NOT ZEL_CROSS_NATIVE)
  find_program(ZEL_QEMU NAMES ${ZEL_CROSS_QEMU} ${ZEL_CROSS_QEMU}-static)
  if(ZEL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU})
  endif()
endif()
