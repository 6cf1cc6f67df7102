# SPDX-License-Identifier: Apache-2.0
# The sources of tools/io, per format: a reader (<format>_read.cpp), a writer
# (<format>_write.cpp) and what the two share (<format>_common.cpp), beside
# the entry (image_files.cpp: the table of formats) and the record of what a
# file carries besides its pixels (picture_meta.cpp). Included wherever the
# file layer is built: the zel_files library, the fuzz targets, the
# benchmarks and the tests.
set(zel_io_dir ${CMAKE_CURRENT_LIST_DIR})
set(zel_io_sources
  ${zel_io_dir}/image_files.cpp
  ${zel_io_dir}/picture_meta.cpp
  ${zel_io_dir}/library_output.cpp
  ${zel_io_dir}/dib.cpp
  ${zel_io_dir}/bmp_read.cpp
  ${zel_io_dir}/bmp_decode.cpp
  ${zel_io_dir}/bmp_write.cpp)
set(zel_io_png_sources
  ${zel_io_dir}/png_common.cpp
  ${zel_io_dir}/png_read.cpp
  ${zel_io_dir}/png_write.cpp)
set(zel_io_jpeg_sources
  ${zel_io_dir}/jpeg_common.cpp
  ${zel_io_dir}/jpeg_read.cpp
  ${zel_io_dir}/jpeg_write.cpp)
set(zel_io_tiff_sources
  ${zel_io_dir}/tiff_common.cpp
  ${zel_io_dir}/tiff_exif.cpp
  ${zel_io_dir}/tiff_read.cpp
  ${zel_io_dir}/tiff_write.cpp)
set(zel_io_heif_sources
  ${zel_io_dir}/heif_items.cpp
  ${zel_io_dir}/heif_read.cpp
  ${zel_io_dir}/heif_write.cpp)
set(zel_io_webp_sources
  ${zel_io_dir}/webp_read.cpp
  ${zel_io_dir}/webp_write.cpp)
# Windows builds: PNG, JPEG and TIFF through the Windows Imaging Component.
set(zel_io_wic_sources
  ${zel_io_dir}/wic_common.cpp
  ${zel_io_dir}/wic_read.cpp
  ${zel_io_dir}/wic_write.cpp
  ${zel_io_dir}/tiff_exif.cpp)
