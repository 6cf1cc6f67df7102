# SPDX-License-Identifier: Apache-2.0
# Manual pages: zel-enhance(1), zel-pdf(1), zel(3), zel-raster(8) and zel-printer-app(8). Their source is
# docs/man/*.scd.in in scdoc's format; CMake fills in the version and scdoc
# (Debian: scdoc) turns them into roff at build time. Without scdoc they are
# left out. Installed to <prefix>/share/man/man1, man3 and man8, each in the
# component of what it documents.
#
# The same file runs the conversion in script mode:
#   cmake -DSCDOC=... -DIN=page.scd -DOUT=page.1 -P man.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${OUT}.tmp)
    message(FATAL_ERROR "scdoc failed on ${IN}")
  endif()
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

option(ZEL_BUILD_MANPAGES "Build and install the manual pages (needs scdoc)" ON)
if(NOT ZEL_BUILD_MANPAGES OR WIN32)
  return()
endif()
find_program(ZEL_SCDOC scdoc)
if(NOT ZEL_SCDOC)
  message(STATUS "scdoc not found: the manual pages are not built (install scdoc)")
  return()
endif()

# name section component [target that must exist]
set(zel_man_pages
  "zel-enhance 1 tool zel-enhance"
  "zel-pdf 1 tool zel-pdf"
  "zel 3 development zel"
  "zel-raster 8 cups zel-raster"
  "zel-printer-app 8 printer-app zel-printer-app")
set(ZEL_MAN_PAGES)
foreach(entry ${zel_man_pages})
  separate_arguments(entry)
  list(GET entry 0 name)
  list(GET entry 1 section)
  list(GET entry 2 component)
  list(GET entry 3 target)
  if(NOT TARGET ${target})
    continue()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd.in)
  set(scd ${PROJECT_BINARY_DIR}/man/${name}.${section}.scd)
  set(page ${PROJECT_BINARY_DIR}/man/${name}.${section})
  configure_file(${source} ${scd} @ONLY)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${ZEL_SCDOC} -DIN=${scd} -DOUT=${page}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${scd} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  list(APPEND ZEL_MAN_PAGES ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(zel_man_pages ALL DEPENDS ${ZEL_MAN_PAGES})
