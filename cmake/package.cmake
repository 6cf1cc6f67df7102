# SPDX-License-Identifier: Apache-2.0
# Binary packages with CPack: a .tar.gz on Linux, a .zip on Windows, each
# holding everything that install.cmake and the tool install: the shared
# library (and its import library on Windows), the static library, zel.h,
# the CMake and pkg-config files, and zel-enhance built for that platform.
#   cmake --build <dir> --target package     (or: cd <dir> && cpack)
set(CPACK_PACKAGE_NAME zel)
set(CPACK_PACKAGE_VENDOR zel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print-time image enhancement for device-independent bitmaps")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zel_package_system win64)
  else()
    set(zel_package_system win32)
  endif()
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" zel_package_system)
  # 32-bit ARM with hardware floating point goes by Debian's name.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(zel_package_system linux-armhf)
  endif()
endif()
set(CPACK_PACKAGE_FILE_NAME zel-${PROJECT_VERSION}-${zel_package_system})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
