# SPDX-License-Identifier: Apache-2.0
# cmake -DIN=FILE -DOUT=FILE.cpp -P embed_file.cmake: FILE's bytes as the C++
# arrays zel_test_photo and zel_test_photo_size.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Made from ${IN} by embed_file.cmake.\n#include <cstddef>\n"
  "extern const unsigned char zel_test_photo[] = {\n${bytes}};\n"
  "extern const size_t zel_test_photo_size = ${size};\n")
