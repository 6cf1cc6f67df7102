# SPDX-License-Identifier: Apache-2.0
# The version number. project() in CMakeLists.txt holds it; everything else
# takes it from there: the CMake package version file, zel.pc, the manual
# pages, the binary packages, the Windows version resources and the Debian
# packages (through the configured build). zel.h carries it too, as
# ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR and ZEL_VERSION_PATCH, for callers that
# test it at compile time and for zel-enhance --version. zel.h stays a plain
# source file that every build and test includes straight from include/, so
# its three numbers are checked here instead of generated: configuring stops
# when they differ from project(). tests/version checks the built files.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/zel.h zel_version_lines
  REGEX "^#define ZEL_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
set(zel_header_version)
foreach(part MAJOR MINOR PATCH)
  set(zel_number "")
  foreach(line ${zel_version_lines})
    if(line MATCHES "^#define ZEL_VERSION_${part} +([0-9]+)")
      set(zel_number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(zel_number STREQUAL "")
    message(FATAL_ERROR "include/zel.h does not define ZEL_VERSION_${part}")
  endif()
  list(APPEND zel_header_version ${zel_number})
endforeach()
list(JOIN zel_header_version "." zel_header_version)
if(NOT zel_header_version VERSION_EQUAL PROJECT_VERSION
   OR NOT zel_header_version STREQUAL "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  message(FATAL_ERROR "include/zel.h says version ${zel_header_version}, project() says "
    "${PROJECT_VERSION}: set ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR and ZEL_VERSION_PATCH to match")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/zel.h)
