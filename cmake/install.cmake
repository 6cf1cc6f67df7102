# SPDX-License-Identifier: Apache-2.0
# Installation: the public header, the shared library (zel.dll with its import
# library on Windows), the static library, a CMake package that gives the
# targets zel::zel and zel::zel_static, its version file, and zel.pc for
# pkg-config. The package files locate the installation from where they lie,
# so an unpacked archive works wherever it is put.
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zel)

install(FILES ${PROJECT_SOURCE_DIR}/include/zel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS zel zel_static EXPORT zelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT zelTargets NAMESPACE zel:: DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelConfig.cmake
  INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelConfig.cmake ${PROJECT_BINARY_DIR}/zelConfigVersion.cmake
  DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

# zel.pc finds its prefix from its own folder (${pcfiledir}), so that an
# unpacked archive works wherever it lies; a system package (the Debian
# packages) turns this off to name its fixed prefix.
option(ZEL_PC_RELOCATABLE "zel.pc locates the installation from its own folder" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT ZEL_PC_RELOCATABLE)
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH zel_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" zel_pc_up "${zel_pc_up}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zel.pc.in ${PROJECT_BINARY_DIR}/zel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development OPTIONAL)
# What the README links to, beside it as in the source tree, so that its
# links resolve where it is installed: the documentation pages with their
# pictures (docs/, without the manual pages' sources, installed as manual
# pages), the changelog, the contributors' guide, and the licence with its notice.
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development OPTIONAL)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    COMPONENT development FILES_MATCHING PATTERN "*.md" PATTERN "*.jpg" PATTERN "*.png"
    PATTERN "man" EXCLUDE)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
