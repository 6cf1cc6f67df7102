# SPDX-License-Identifier: Apache-2.0
# Windows version resources: zel.dll and zel-enhance.exe carry a VERSIONINFO
# (file and product version from project(), FileDescription, CompanyName
# "zel developers", LegalCopyright naming the Apache License 2.0, ProductName
# "zel"), which Explorer's Details tab and installers read. cmake/version.rc.in is configured for each
# file and compiled by the resource compiler (windres with mingw-w64).
#   zel_add_version_resource(TARGET FILE-NAME DESCRIPTION DLL|APP)
# tests/version reads the resources back from the built files.
enable_language(RC)

function(zel_add_version_resource target file_name description kind)
  set(ZEL_RC_FILE_NAME ${file_name})
  set(ZEL_RC_DESCRIPTION ${description})
  get_filename_component(ZEL_RC_INTERNAL_NAME ${file_name} NAME_WE)
  if(kind STREQUAL "DLL")
    set(ZEL_RC_FILE_TYPE 0x2)
  else()
    set(ZEL_RC_FILE_TYPE 0x1)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/version-resource/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

zel_add_version_resource(zel zel.dll "zel print-time image enhancement library" DLL)
