# Windows: zel.dll and its import library libzel.dll.a.
#
# - DllMain (src/interface/dll_main.cpp) belongs to the DLL only, not to the
#   object library that zel_static shares.
# - The export table holds the four functions by their undecorated names with
#   ordinals 1 to 4 (src/interface/zel.def) and nothing else.
# - The GCC runtime (libgcc, libstdc++, libwinpthread) is linked in, so that
#   the DLL imports system DLLs only.
# - zel_dll_test (tests/windows/dll_test.c) loads the DLL at run time and
#   checks it against the golden set; it runs under Wine on Linux.

set_target_properties(zel PROPERTIES
  PREFIX ""
  OUTPUT_NAME zel
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a")

target_sources(zel PRIVATE ${PROJECT_SOURCE_DIR}/src/interface/dll_main.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/interface/dll_main.cpp
  PROPERTIES COMPILE_OPTIONS "-fno-exceptions;-fno-rtti")

set(ZEL_DEF_FILE ${PROJECT_SOURCE_DIR}/src/interface/zel.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The functions are __stdcall symbols (ZEL_img_proc@8 ...). --kill-at strips
  # the decoration from the exported names. The linker's own import library
  # would lose it as well, so dlltool rebuilds the import library from the
  # same .def file keeping the decorated symbols that callers compiled against
  # zel.h refer to, each bound to the undecorated export.
  set(ZEL_LINK_DEF ${ZEL_DEF_FILE})
  target_link_options(zel PRIVATE "LINKER:--kill-at")
  add_custom_command(TARGET zel POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${ZEL_DEF_FILE}
            --dllname $<TARGET_FILE_NAME:zel> --output-lib $<TARGET_LINKER_FILE:zel>
    COMMENT "Import library with __stdcall symbols: $<TARGET_LINKER_FILE_NAME:zel>"
    VERBATIM)
else()
  # No decoration exists on 64-bit Windows: the same exports without it.
  file(READ ${ZEL_DEF_FILE} ZEL_DEF_TEXT)
  string(REGEX REPLACE "([A-Za-z0-9_])@[0-9]+" "\\1" ZEL_DEF_TEXT "${ZEL_DEF_TEXT}")
  set(ZEL_LINK_DEF ${CMAKE_CURRENT_BINARY_DIR}/zel-undecorated.def)
  file(CONFIGURE OUTPUT ${ZEL_LINK_DEF} CONTENT "${ZEL_DEF_TEXT}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZEL_DEF_FILE})
endif()
target_sources(zel PRIVATE ${ZEL_LINK_DEF})

target_link_options(zel PRIVATE -static -static-libgcc -static-libstdc++)

if(EXISTS ${PROJECT_SOURCE_DIR}/tests/windows/dll_test.c
   AND EXISTS ${PROJECT_SOURCE_DIR}/tests/golden/golden_expected.c)
  add_executable(zel_dll_test
    ${PROJECT_SOURCE_DIR}/tests/windows/dll_test.c
    ${PROJECT_SOURCE_DIR}/tests/golden/golden_cases.c
    ${PROJECT_SOURCE_DIR}/tests/golden/golden_expected.c)
  target_include_directories(zel_dll_test PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/golden)
  # It finds the functions with GetProcAddress and never links the import
  # library; the declarations of zel.h stay unused.
  target_compile_definitions(zel_dll_test PRIVATE ZEL_STATIC)
  target_compile_options(zel_dll_test PRIVATE -Wall -Wextra)
  target_link_options(zel_dll_test PRIVATE -static)
  set_target_properties(zel_dll_test PROPERTIES OUTPUT_NAME dll_test)
  add_dependencies(zel_dll_test zel)
endif()
