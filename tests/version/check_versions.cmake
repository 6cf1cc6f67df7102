# SPDX-License-Identifier: Apache-2.0
# Checks that every built file states VERSION (see CMakeLists.txt here). Run
# with cmake -P; prints one line per place checked and fails at the end when
# any of them disagrees. Each place is checked when its variable is given:
# HEADER, PC_FILE, CONFIG_VERSION_FILE, CPACK_CONFIG, LIBRARY (with OBJDUMP),
# TOOL (with EMULATOR), MAN_DIR, PE_FILES (|-separated, with PYTHON and
# PE_READER). scripts/stage-package.sh runs it on the unpacked packages.
cmake_minimum_required(VERSION 3.16)

set(mismatches 0)
macro(agree what found)
  if("${found}" STREQUAL "${VERSION}")
    message(STATUS "${what}: ${found}")
  else()
    message(SEND_ERROR "${what}: '${found}', expected '${VERSION}'")
    math(EXPR mismatches "${mismatches} + 1")
  endif()
endmacro()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")

# zel.h: ZEL_VERSION_MAJOR.MINOR.PATCH
if(HEADER)
file(STRINGS ${HEADER} lines REGEX "^#define ZEL_VERSION_(MAJOR|MINOR|PATCH) ")
set(header_version)
foreach(part MAJOR MINOR PATCH)
  set(number "?")
  foreach(line ${lines})
    if(line MATCHES "^#define ZEL_VERSION_${part} +([0-9]+)")
      set(number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(APPEND header_version ${number})
endforeach()
list(JOIN header_version "." header_version)
agree("zel.h" "${header_version}")
endif()

# zel.pc: the Version field.
if(PC_FILE)
  file(STRINGS ${PC_FILE} pc_line REGEX "^Version:")
  string(REGEX REPLACE "^Version: *" "" pc_version "${pc_line}")
  agree("zel.pc" "${pc_version}")
endif()

# zelConfigVersion.cmake: PACKAGE_VERSION.
if(CONFIG_VERSION_FILE)
  file(STRINGS ${CONFIG_VERSION_FILE} config_line REGEX "^set\\(PACKAGE_VERSION \"[0-9]")
  string(REGEX REPLACE ".*set\\(PACKAGE_VERSION \"([^\"]*)\".*" "\\1" config_version "${config_line}")
  agree("zelConfigVersion.cmake" "${config_version}")
endif()

# CPack: the version of the binary packages.
if(CPACK_CONFIG AND EXISTS ${CPACK_CONFIG})
  file(STRINGS ${CPACK_CONFIG} cpack_line REGEX "set\\(CPACK_PACKAGE_VERSION \"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" cpack_version "${cpack_line}")
  agree("CPack package version" "${cpack_version}")
endif()

# The shared library: libzel.so.<version> with the SONAME libzel.so.<major>.
get_filename_component(library_name "${LIBRARY}" NAME)
if(LIBRARY AND library_name MATCHES "^libzel\\.so\\.(.*)$")
  agree("${library_name}" "${CMAKE_MATCH_1}")
  if(OBJDUMP)
    execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    string(REGEX MATCH "SONAME +([^\n]*)" soname "${dynamic}")
    set(soname "${CMAKE_MATCH_1}")
    if(soname STREQUAL "libzel.so.${major}")
      message(STATUS "SONAME: ${soname}")
    else()
      message(SEND_ERROR "SONAME: '${soname}', expected 'libzel.so.${major}'")
      math(EXPR mismatches "${mismatches} + 1")
    endif()
  endif()
endif()

# zel-enhance --version: its first line is "zel-enhance <version>".
if(TOOL)
  execute_process(COMMAND ${EMULATOR} ${TOOL} --version OUTPUT_VARIABLE out RESULT_VARIABLE status)
  string(REGEX MATCH "^[^\n]*" first_line "${out}")
  if(status EQUAL 0 AND first_line MATCHES "^zel-enhance ([^ ]+)$")
    agree("zel-enhance --version" "${CMAKE_MATCH_1}")
  else()
    message(SEND_ERROR "zel-enhance --version: status ${status}, first line '${first_line}'")
    math(EXPR mismatches "${mismatches} + 1")
  endif()
endif()

# Manual pages: the footer of .TH names "zel <version>".
set(pages)
if(MAN_DIR)
  file(GLOB pages ${MAN_DIR}/*.[0-9])
endif()
foreach(page ${pages})
  get_filename_component(page_name ${page} NAME)
  file(STRINGS ${page} th REGEX "^\\.TH ")
  if(th MATCHES "\"zel ([^\"]*)\"")
    agree("${page_name}" "${CMAKE_MATCH_1}")
  else()
    message(SEND_ERROR "${page_name}: no version in '${th}'")
    math(EXPR mismatches "${mismatches} + 1")
  endif()
endforeach()

# Windows: the version resource of each PE file. pe_version.py prints its
# fixed file and product versions and its strings as KEY=VALUE lines.
if(PE_FILES)
  string(REPLACE "|" ";" pe_files "${PE_FILES}")
  foreach(pe ${pe_files})
    get_filename_component(pe_name ${pe} NAME)
    execute_process(COMMAND ${PYTHON} ${PE_READER} ${pe} OUTPUT_VARIABLE fields
      ERROR_VARIABLE error RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${pe_name}: no version resource read (${error})")
      math(EXPR mismatches "${mismatches} + 1")
      continue()
    endif()
    foreach(key FixedFileVersion FixedProductVersion FileVersion ProductVersion)
      string(REGEX MATCH "(^|\n)${key}=([^\n]*)" line "${fields}")
      set(value "${CMAKE_MATCH_2}")
      if(key MATCHES "^Fixed")
        # four numbers; the fourth is 0
        string(REGEX REPLACE "\\.0$" "" value "${value}")
      endif()
      agree("${pe_name} ${key}" "${value}")
    endforeach()
    foreach(expected "ProductName=zel" "CompanyName=zel developers"
        "LegalCopyright=Copyright (C) 2026 zel developers. Licensed under the Apache License 2.0.")
      string(FIND "${fields}" "${expected}\n" at)
      if(at LESS 0)
        message(SEND_ERROR "${pe_name}: no '${expected}' in the version resource")
        math(EXPR mismatches "${mismatches} + 1")
      endif()
    endforeach()
  endforeach()
endif()

if(mismatches GREATER 0)
  message(FATAL_ERROR "${mismatches} place(s) disagree with version ${VERSION}")
endif()
