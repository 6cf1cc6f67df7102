# SPDX-License-Identifier: Apache-2.0
# The file layer: the row sources and sinks of each file format (io/) and
# the streaming driver that enhances one file into another
# (enhance/enhance_file.cpp), built once as an internal static library that
# zel-enhance and the Python extension both link, so that both write the same
# bytes. Position-independent for the extension; not installed. It reads and
# writes BMP always, PNG, JPEG and TIFF when built with libpng, libjpeg and
# libtiff, HEIC and AVIF with libheif, WebP with libwebp. Windows builds read and write PNG, JPEG and TIFF through the
# Windows Imaging Component instead (ZEL_TOOL_WIC), which every Windows has.
if(TARGET zel_files)
  return()
endif()
# A cross build for Windows reads files through WIC; a cross build for another
# Linux (ARM) finds the codec libraries of its target architecture.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(zel_tool_codecs_default OFF)
else()
  set(zel_tool_codecs_default ON)
endif()
option(ZEL_TOOL_PNG "zel-enhance reads and writes PNG (needs libpng)" ${zel_tool_codecs_default})
option(ZEL_TOOL_JPEG "zel-enhance reads and writes JPEG (needs libjpeg)" ${zel_tool_codecs_default})
option(ZEL_TOOL_TIFF "zel-enhance reads and writes TIFF (needs libtiff)" ${zel_tool_codecs_default})
option(ZEL_TOOL_HEIF "zel-enhance reads and writes HEIC and AVIF (needs libheif)" ${zel_tool_codecs_default})
option(ZEL_TOOL_WEBP "zel-enhance reads and writes WebP (needs libwebp)" ${zel_tool_codecs_default})

set(zel_files_dir ${PROJECT_SOURCE_DIR}/tools)
include(${zel_files_dir}/io/sources.cmake)
add_library(zel_files STATIC
  ${zel_files_dir}/enhance/enhance_file.cpp
  ${zel_files_dir}/enhance/enhance_source.cpp
  ${zel_files_dir}/enhance/enhance_plan.cpp
  ${zel_files_dir}/enhance/enhance_rows.cpp
  ${zel_files_dir}/enhance/pixel_rows.cpp
  ${zel_io_sources})
set_target_properties(zel_files PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zel_files PUBLIC ${zel_files_dir}/enhance ${zel_files_dir}/io)
# The file layer uses zel.h alone and links the shared library, as the tools do.
find_package(Threads REQUIRED)
target_link_libraries(zel_files PUBLIC zel Threads::Threads)
target_compile_options(zel_files PRIVATE -Wall -Wextra)

if(ZEL_TOOL_PNG)
  find_package(PNG)
  if(PNG_FOUND)
    target_sources(zel_files PRIVATE ${zel_io_png_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_PNG)
    target_link_libraries(zel_files PRIVATE PNG::PNG)
  else()
    message(WARNING "libpng not found: zel-enhance is built without PNG (install libpng-dev)")
  endif()
endif()
if(ZEL_TOOL_JPEG)
  find_package(JPEG)
  if(JPEG_FOUND)
    target_sources(zel_files PRIVATE ${zel_io_jpeg_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_JPEG)
    target_link_libraries(zel_files PRIVATE JPEG::JPEG)
  else()
    message(WARNING "libjpeg not found: zel-enhance is built without JPEG (install libjpeg-dev)")
  endif()
endif()
if(ZEL_TOOL_TIFF)
  find_package(TIFF)
  if(TIFF_FOUND)
    target_sources(zel_files PRIVATE ${zel_io_tiff_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_TIFF)
    target_link_libraries(zel_files PRIVATE TIFF::TIFF)
  else()
    message(WARNING "libtiff not found: zel-enhance is built without TIFF (install libtiff-dev)")
  endif()
endif()
if(ZEL_TOOL_HEIF OR ZEL_TOOL_WEBP)
  find_package(PkgConfig)
endif()
if(ZEL_TOOL_HEIF)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZEL_LIBHEIF IMPORTED_TARGET libheif)
  endif()
  if(ZEL_LIBHEIF_FOUND)
    target_sources(zel_files PRIVATE ${zel_io_heif_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_HEIF)
    target_link_libraries(zel_files PRIVATE PkgConfig::ZEL_LIBHEIF)
  else()
    message(WARNING "libheif not found: zel-enhance is built without HEIC and AVIF (install libheif-dev)")
  endif()
endif()
if(ZEL_TOOL_WEBP)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZEL_LIBWEBP IMPORTED_TARGET libwebp libwebpmux libwebpdemux)
  endif()
  if(ZEL_LIBWEBP_FOUND)
    target_sources(zel_files PRIVATE ${zel_io_webp_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_WEBP)
    target_link_libraries(zel_files PRIVATE PkgConfig::ZEL_LIBWEBP)
  else()
    message(WARNING "libwebp not found: zel-enhance is built without WebP (install libwebp-dev)")
  endif()
endif()

# Windows: PNG, JPEG and TIFF through the Windows Imaging Component, created
# through COM (no import of windowscodecs.dll, no DLL to ship).
if(WIN32)
  option(ZEL_TOOL_WIC "zel-enhance reads and writes PNG, JPEG and TIFF through the Windows Imaging Component" ON)
  if(ZEL_TOOL_WIC)
    target_sources(zel_files PRIVATE ${zel_io_wic_sources})
    target_compile_definitions(zel_files PRIVATE ZEL_TOOL_WIC)
    target_link_libraries(zel_files PRIVATE ole32 oleaut32 uuid)
  endif()
endif()
