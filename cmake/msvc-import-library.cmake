# SPDX-License-Identifier: Apache-2.0
# zel.lib: an import library of zel.dll for Microsoft's linker (Visual C++,
# and lld-link), beside the GNU one (libzel.dll.a). llvm-dlltool (Debian:
# llvm) makes it from the .def file that links the DLL: on 32-bit x86 with
# -k, so that the __stdcall names that callers compiled against zel.h refer
# to (_ZEL_img_proc@8 ...) bind to the undecorated exports. Both files go to
# <prefix>/lib: zel.lib and the .def file (as zel.def) for users who make
# their own import library (lib /def:zel.def). Without llvm-dlltool zel.lib
# is left out. tests/windows/check_msvc_import_lib.sh links a program with
# lld-link against it and runs it.
find_program(ZEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT ZEL_LLVM_DLLTOOL)
  message(STATUS "llvm-dlltool not found: no MSVC import library zel.lib (install llvm)")
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(zel_dlltool_machine -m i386 -k)
else()
  set(zel_dlltool_machine -m i386:x86-64)
endif()
set(ZEL_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/zel.lib)
add_custom_command(OUTPUT ${ZEL_MSVC_IMPORT_LIBRARY}
  COMMAND ${ZEL_LLVM_DLLTOOL} ${zel_dlltool_machine} -d ${ZEL_LINK_DEF} -D zel.dll
          -l ${ZEL_MSVC_IMPORT_LIBRARY}
  DEPENDS ${ZEL_LINK_DEF}
  COMMENT "MSVC import library zel.lib"
  VERBATIM)
add_custom_target(zel_msvc_import_library ALL DEPENDS ${ZEL_MSVC_IMPORT_LIBRARY})
install(FILES ${ZEL_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${ZEL_LINK_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME zel.def COMPONENT development)
