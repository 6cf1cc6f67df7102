# SPDX-License-Identifier: Apache-2.0
# Windows: zel.dll and its import library libzel.dll.a.
#
# - DllMain (src/interface/dll_main.cpp) belongs to the DLL only, not to the
#   object library that zel_static shares.
# - The export table holds the ten functions by their undecorated names with
#   ordinals 1 to 10 (src/interface/zel.def) and nothing else.
# - The GCC runtime (libgcc, libstdc++, libwinpthread) is linked in, so that
#   the DLL imports system DLLs only.
# - zel_dll_test (tests/windows/dll_test.c) loads the DLL at run time and
#   checks it against the golden set; it runs under Wine on Linux.

# 256- and 512-bit vectors on the Windows stack. A spilled __m256d or
# __m512d, or a local declared alignas(32 or 64), needs a 32- or 64-byte
# aligned stack slot, and GCC addresses such slots with aligned moves
# (vmovapd, vmovdqa64 ...), which fault on a misaligned address. Windows
# guarantees 16 bytes on 64-bit and 4 on 32-bit. GCC for 32-bit Windows
# realigns the frame of a function that needs it, but GCC for 64-bit Windows
# does not: its SEH unwind data cannot describe a realigned frame, and
# -mstackrealign or force_align_arg_pointer leave the spill slots at 16-byte
# alignment there. So one fix serves both: the vector files are assembled with
# -muse-unaligned-vector-move (binutils 2.38 and later), and the assembler
# encodes every aligned vector move as the unaligned one. On every processor
# with AVX an unaligned move of aligned data costs the same as the aligned
# move, and VEX and EVEX arithmetic with a memory operand never requires
# alignment, so nothing in these files can fault on a misaligned stack slot.
# It holds whatever the compiler emits and whatever its tuning (Debian's
# mingw-w64 GCC is patched to prefer unaligned moves; upstream GCC is not).
# The non-temporal stores, which have no unaligned form, write 16 bytes to
# heap rows the kernels check. tests/windows/check_vector_moves.sh checks the
# built DLLs for any aligned 256- or 512-bit move left.
if(ZEL_AVX2_SOURCES OR ZEL_AVX512_SOURCES)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-mavx2 -Wa,-muse-unaligned-vector-move")
  check_cxx_source_compiles("int main() { return 0; }" ZEL_ASSEMBLER_UNALIGNED_VECTOR_MOVES)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT ZEL_ASSEMBLER_UNALIGNED_VECTOR_MOVES)
    message(FATAL_ERROR "The assembler does not know -muse-unaligned-vector-move "
      "(binutils 2.38 or later is needed for the AVX2 and AVX-512 kernels on Windows)")
  endif()
  set_property(SOURCE ${ZEL_AVX2_SOURCES} ${ZEL_AVX512_SOURCES} APPEND PROPERTY
    COMPILE_OPTIONS -Wa,-muse-unaligned-vector-move)
endif()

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

# zel_testing.dll: the same DLL (the same objects, DllMain and export table)
# with the kernel level chosen at run time by the environment variable
# ZEL_TEST_ISA (src/common/active_isa.cpp), for tests/windows/dll_test.c to
# run the golden set at every level from one build. Never installed; it has no
# import library, since the test program finds the functions with
# GetProcAddress.
add_library(zel_testing_dll SHARED EXCLUDE_FROM_ALL
  $<TARGET_OBJECTS:zel_objects> $<TARGET_OBJECTS:zel_isa_choice_testing>
  ${PROJECT_SOURCE_DIR}/src/interface/dll_main.cpp ${ZEL_LINK_DEF})
set_target_properties(zel_testing_dll PROPERTIES
  PREFIX ""
  OUTPUT_NAME zel_testing
  LINKER_LANGUAGE CXX)
target_link_options(zel_testing_dll PRIVATE -static -static-libgcc -static-libstdc++)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(zel_testing_dll PRIVATE "LINKER:--kill-at")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/version-resource.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/msvc-import-library.cmake)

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

# zel_timing (bench/zel_timing.cpp): the plain timing loop of the benchmarks,
# built for Windows so that scripts/bench.sh --dll times zel.dll under Wine
# beside libzel.so.
if(EXISTS ${PROJECT_SOURCE_DIR}/bench/zel_timing.cpp)
  add_executable(zel_timing ${PROJECT_SOURCE_DIR}/bench/zel_timing.cpp
    ${PROJECT_SOURCE_DIR}/bench/bench_images.cpp)
  target_include_directories(zel_timing PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(zel_timing PRIVATE ZEL_STATIC)
  target_compile_options(zel_timing PRIVATE -Wall -Wextra)
  target_link_options(zel_timing PRIVATE -static)
  add_dependencies(zel_timing zel)
endif()
