// SPDX-License-Identifier: Apache-2.0
#include "jpeg_common.h"

#include <cstring>

#include <jerror.h>

#include "picture_meta.h"

namespace zel_tool {
namespace jpeg_io {

// Never returns, as libjpeg demands of error_exit. The caller must have set failure->jump with
// setjmp in a function that is still active.
void on_error(j_common_ptr cinfo) {
    // Valid because manager is the first member of jpeg_failure, so both share one address; keep
    // it first.
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    failure->code = cinfo->err->msg_code;
    // msg_parm is a union, so this number means something only for messages that take an integer.
    failure->parameter = cinfo->err->msg_parm.i[0];
    std::longjmp(failure->jump, 1);
}

bool about_label(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC; }

// Level -1 is a warning: about the data (corrupt or missing pixels) unless
// it is about a label. Higher levels are trace messages.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    int code = cinfo->err->msg_code;
    if (!failure->lenient && !about_label(code)) {
        (*cinfo->err->format_message)(cinfo, failure->message);
        failure->code = code;
        std::longjmp(failure->jump, 1);
    }
    // A repeated code only raises its count; the message of its first occurrence stays.
    for (int i = 0; i < failure->kind_count; ++i)
        if (failure->kinds[i].code == code) {
            ++failure->kinds[i].count;
            return;
        }
    // With the table full, a ninth kind is dropped uncounted, while the eight known kinds still
    // count.
    if (failure->kind_count == kKindsMax) return;
    warning_kind& k = failure->kinds[failure->kind_count++];
    k.code = code;
    k.count = 1;
    (*cinfo->err->format_message)(cinfo, k.message);
}

bool starts_with(const std::vector<unsigned char>& data, const void* prefix, size_t size) {
    return data.size() >= size && std::memcmp(data.data(), prefix, size) == 0;
}

std::string comment_text(const std::vector<unsigned char>& data) {
    size_t size = data.size();
    while (size && data[size - 1] == 0) --size;
    std::string raw(data.begin(), data.begin() + (long)size);
    return as_utf8(raw);
}

// A text entry as a comment: a "Comment" as it stands, others with their

void install(jpeg_failure* failure, bool lenient) {
    // Fills in the whole manager, so it has to run before the two handlers below are replaced.
    jpeg_std_error(&failure->manager);
    failure->manager.error_exit = on_error;
    failure->manager.emit_message = on_message;
    failure->message[0] = '\0';
    failure->lenient = lenient;
    failure->code = 0;
    failure->parameter = 0;
    failure->kind_count = 0;
}

uint32_t ppm_of(unsigned unit, unsigned density) {
    // Adding 0.5 rounds to nearest: 72 dots per inch is 2834.65 per metre, giving 2835.
    if (unit == 1) return (uint32_t)(density / kMetresPerInch + 0.5);
    if (unit == 2) return (uint32_t)density * 100;
    return 0;
}

}  // namespace jpeg_io
}  // namespace zel_tool
