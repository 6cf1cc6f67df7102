// SPDX-License-Identifier: Apache-2.0
// The images of a PDF: where they are used, and what zel-pdf does with each,
// decided from its dictionary (and a JPEG's header) before any pixel is read.
#ifndef ZEL_TOOLS_PDF_PDF_IMAGES_H
#define ZEL_TOOLS_PDF_PDF_IMAGES_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "pdf_enhance.h"
#include "pdf_jpeg.h"

namespace zel_pdf {

// An image XObject and the first page that uses it (1-based).
struct image_use {
    QPDFObjectHandle image;
    unsigned page = 0;
    unsigned uses = 0;
};

// Every image XObject reachable from the pages: their resources, form
// XObjects within forms, tiling patterns, and the appearance streams of
// their annotations; each image once, in the order first met. `masks`
// receives the soft masks and masks that images name. Forms met again are
// not walked again, and nesting deeper than a few hundred levels stops. A
// page tree that loops back to one of its own /Pages nodes is mended first,
// the looping kid left out (with a line in `notes`), so that its pages can
// be walked and the document is written without the loop.
void find_images(QPDF& pdf, std::vector<image_use>* images, std::set<QPDFObjGen>* masks,
                 std::vector<std::string>* notes);

enum class image_action { leave, jpeg, lossless };

struct image_plan {
    QPDFObjGen og;
    unsigned page = 0;
    uint32_t width = 0, height = 0;
    int components = 0;
    std::string color_space;  // its name for messages
    std::string filters;      // the filter chain, "none" without one
    image_action action = image_action::leave;
    std::string reason;       // why it is left, or how it was rewritten
    // The filters in front of the JPEG data (DCTDecode last) or, for a
    // losslessly stored image, all of them; with their parameters.
    QPDFObjectHandle prefix_filters, prefix_parms;
    jpeg_facts jpeg;
    int quality = 0;           // the quality a JPEG is written at
    uint64_t memory = 0;       // heap bytes its rewriting holds, about
    bool failed = false;       // rewriting failed: it is written as it was
    QPDFObjectHandle source;   // a copy of the image as it was, whose data the
                               // rewriting reads
};

// Decides what to do with `image` from its dictionary; a JPEG's header is
// read. Never throws for a damaged image: it is left, with the reason.
image_plan plan_image(QPDFObjectHandle image, const pdf_options& options, const std::set<QPDFObjGen>& masks);

// The data of a JPEG image with the filters in front of it undone, at most
// `limit` bytes. Throws std::runtime_error when it cannot be read.
std::string jpeg_bytes(QPDFObjectHandle image, const image_plan& plan, uint64_t limit);

}  // namespace zel_pdf

#endif
