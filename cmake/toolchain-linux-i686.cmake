# SPDX-License-Identifier: Apache-2.0
# 32-bit x86 Linux with SSE2 arithmetic, built by the host GCC with -m32:
#   cmake --preset i686-linux
# Needs gcc-multilib, g++-multilib, googletest (its sources) and qemu-user.
#
# Programs are run through qemu-i386 (CMAKE_CROSSCOMPILING_EMULATOR), so
# test discovery and ctest work on a 64-bit kernel without 32-bit support.
# GoogleTest is built for 32 bits from Debian's sources (/usr/src/googletest)
# into <build>/googletest-i686 the first time the project is configured.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# ZEL_I686_NATIVE runs them directly instead, on a system that runs 32-bit
# programs itself.
if(NOT ZEL_I686_NATIVE)
  find_program(ZEL_QEMU_I386 NAMES qemu-i386 qemu-i386-static)
endif()
if(ZEL_QEMU_I386 AND NOT ZEL_I686_NATIVE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_I386})
endif()

# GoogleTest for 32 bits. Skipped inside try_compile projects and inside the
# nested GoogleTest build itself, which uses this same file.
get_property(_zel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _zel_in_try_compile AND NOT ZEL_I686_GTEST_BUILD AND CMAKE_BINARY_DIR)
  set(ZEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for 32 bits")
  set(_zel_gtest_root ${CMAKE_BINARY_DIR}/googletest-i686)
  set(_zel_gtest_config ${_zel_gtest_root}/install/lib/cmake/GTest/GTestConfig.cmake)
  if(NOT EXISTS ${_zel_gtest_config})
    if(NOT EXISTS ${ZEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources not found in ${ZEL_GTEST_SOURCE_DIR} (Debian package googletest)")
    endif()
    message(STATUS "Building GoogleTest for 32 bits in ${_zel_gtest_root}")
    set(_zel_generator_args -G "${CMAKE_GENERATOR}")
    if(CMAKE_MAKE_PROGRAM)
      list(APPEND _zel_generator_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${ZEL_GTEST_SOURCE_DIR} -B ${_zel_gtest_root}/build
              ${_zel_generator_args}
              -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_FILE}
              -DZEL_I686_GTEST_BUILD=ON
              -DCMAKE_BUILD_TYPE=Release
              -DBUILD_GMOCK=OFF
              -DINSTALL_GTEST=ON
              -DCMAKE_INSTALL_PREFIX=${_zel_gtest_root}/install
              -DCMAKE_INSTALL_LIBDIR=lib
      OUTPUT_QUIET
      RESULT_VARIABLE _zel_gtest_result)
    if(_zel_gtest_result EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${_zel_gtest_root}/build --parallel 2
                      OUTPUT_QUIET RESULT_VARIABLE _zel_gtest_result)
    endif()
    if(_zel_gtest_result EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --install ${_zel_gtest_root}/build
                      OUTPUT_QUIET RESULT_VARIABLE _zel_gtest_result)
    endif()
    if(NOT _zel_gtest_result EQUAL 0 OR NOT EXISTS ${_zel_gtest_config})
      message(FATAL_ERROR "Building GoogleTest for 32 bits failed (${_zel_gtest_result})")
    endif()
  endif()
  # Found before the host's 64-bit GoogleTest.
  set(GTest_DIR ${_zel_gtest_root}/install/lib/cmake/GTest CACHE PATH "32-bit GoogleTest" FORCE)
  list(PREPEND CMAKE_PREFIX_PATH ${_zel_gtest_root}/install)
endif()
