// SPDX-License-Identifier: Apache-2.0
// What the JPEG reader and writer share: the failure record that
// libjpeg's error handlers fill and jump from, the identifiers of the APP
// segments that hold a profile, EXIF and XMP, and the density units.
#ifndef ZEL_TOOLS_IO_JPEG_COMMON_H
#define ZEL_TOOLS_IO_JPEG_COMMON_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace zel_tool {
namespace jpeg_io {

constexpr unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating 0
constexpr size_t kXmpHeaderSize = sizeof kXmpHeader;
constexpr char kXmpExtendedHeader[] = "http://ns.adobe.com/xmp/extension/";
constexpr unsigned char kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr size_t kIccOverhead = 14;    // the header, a sequence number and a count
constexpr size_t kMarkerRoom = 65533;  // bytes of data one marker holds
constexpr double kMetresPerInch = 0.0254;
constexpr int kKindsMax = 8;  // kinds of warning told apart

// A kind of warning, its first message and how often it came.
struct warning_kind {
    int code;
    unsigned count;
    char message[JMSG_LENGTH_MAX];
};

struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;  // libjpeg's message code of the error
    int parameter;
    bool lenient;
    warning_kind kinds[kKindsMax];
    int kind_count;
};

// libjpeg's error_exit: keeps the message and jumps back to the setjmp
// point of the call into libjpeg.
void on_error(j_common_ptr cinfo);

// Warnings about a label, not about the pixels.
bool about_label(int code);

// Fills a failure record and makes it libjpeg's error manager (its
// warnings errors unless `lenient`).
void install(jpeg_failure* failure, bool lenient);

bool starts_with(const std::vector<unsigned char>& data, const void* prefix, size_t size);

// A comment segment as text: UTF-8 as it stands, other bytes as Latin-1;
// a trailing NUL, which some writers add, dropped.
std::string comment_text(const std::vector<unsigned char>& data);

// Pixels per metre of a JFIF density (unit 1: dots per inch, 2: dots per
// centimetre; 0 for none).
uint32_t ppm_of(unsigned unit, unsigned density);

}  // namespace jpeg_io
}  // namespace zel_tool

#endif
