// SPDX-License-Identifier: Apache-2.0
#include "pdf_images.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf_pixels.h"
#include "zel.h"

namespace zel_pdf {

namespace {

// Walks a PDF's pages for image XObjects and decides for each whether it stays as it is, is
// encoded again as a JPEG or is stored losslessly. find_images mends a looping page tree first,
// since qpdf must be able to list the pages, then sends them through one walker whose sets of seen
// objects are shared by the whole document. The walk also collects the mask ids that plan_image
// checks, so it has to be finished before planning starts. plan_image tests the dictionary first,
// and only an image that passes has its JPEG data fetched by jpeg_bytes and its header inspected.
constexpr int kMaxDepth = 200;
// This is 2^31 - 1: a side up to it fits a uint32_t unchanged, and the product of two such sides
// stays below 2^62, within a uint64_t.
constexpr uint32_t kMaxSide = 0x7FFFFFFF;

// The state of one search. The three pointers belong to the caller of find_images; the seen sets
// span all pages, so a form shared by ten pages is searched at its first use, and that page is the
// one recorded for its images.
struct walker {
    std::vector<image_use>* images;
    std::set<QPDFObjGen>* masks;
    std::vector<std::string>* notes;
    // Holds an index into *images and not a pointer, because the vector may move its elements when
    // it grows.
    std::map<QPDFObjGen, size_t> seen_images;
    std::set<QPDFObjGen> seen_streams;  // forms, patterns, appearances
    bool deep_noted = false;

    // Counts the resource entries that lead to an image, not how often it is drawn. An image
    // inside a form shared by two pages counts once, because the form is not walked a second time.
    void image(QPDFObjectHandle x, unsigned page) {
        QPDFObjGen og = x.getObjGen();
        auto it = seen_images.find(og);
        if (it != seen_images.end()) {
            ++(*images)[it->second].uses;
            return;
        }
        // The size before push_back is the position the new entry is about to get.
        seen_images[og] = images->size();
        images->push_back(image_use{x, page, 1});
        QPDFObjectHandle dict = x.getDict();
        // /Mask may also be an array of colour keys, which is no stream and is passed over here. A
        // mask is only noted by its id; it joins *images when a resource dictionary names it as
        // well.
        for (const char* key : {"/SMask", "/Mask"}) {
            QPDFObjectHandle m = dict.getKey(key);
            if (m.isStream()) masks->insert(m.getObjGen());
        }
    }

    // A stream with resources of its own: a form, a tiling pattern or an
    // appearance. Walked once.
    void content_stream(QPDFObjectHandle s, unsigned page, int depth) {
        // Callers pass whatever the dictionary holds. A shading pattern, for instance, is a plain
        // dictionary and ends here.
        if (!s.isStream()) return;
        // The id goes in before the resources are walked, so a form whose resources lead back to
        // itself stops here instead of recursing.
        if (!seen_streams.insert(s.getObjGen()).second) return;
        resources(s.getDict().getKey("/Resources"), page, depth + 1);
    }

    // Calls content_stream and is called by it, with depth one higher for each stream inside a
    // stream. Pages start at 0, as do appearances.
    void resources(QPDFObjectHandle res, unsigned page, int depth) {
        if (!res.isDictionary()) return;
        // The seen set ends cycles but not long chains of distinct forms, so the depth limit is
        // what bounds the call stack. The note is written once per document, however many chains
        // are cut.
        if (depth > kMaxDepth) {
            if (!deep_noted)
                notes->push_back("forms nested deeper than " + std::to_string(kMaxDepth) +
                                 " levels: the deeper ones are not searched for images");
            deep_noted = true;
            return;
        }
        QPDFObjectHandle xobjects = res.getKey("/XObject");
        if (xobjects.isDictionary()) {
            for (auto const& key : xobjects.getKeys()) {
                QPDFObjectHandle x = xobjects.getKey(key);
                if (!x.isStream()) continue;
                QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
                if (subtype.isNameAndEquals("/Image"))
                    image(x, page);
                else if (subtype.isNameAndEquals("/Form"))
                    content_stream(x, page, depth);
            }
        }
        QPDFObjectHandle patterns = res.getKey("/Pattern");
        if (patterns.isDictionary())
            for (auto const& key : patterns.getKeys()) content_stream(patterns.getKey(key), page, depth);
    }

    // The normal, rollover and down appearances are each either one stream or a dictionary with a
    // stream for each state, as a check box has for on and off.
    void appearance(QPDFObjectHandle ap, unsigned page) {
        if (!ap.isDictionary()) return;
        for (const char* which : {"/N", "/R", "/D"}) {
            QPDFObjectHandle a = ap.getKey(which);
            if (a.isStream()) {
                content_stream(a, page, 0);
            } else if (a.isDictionary()) {
                for (auto const& state : a.getKeys()) content_stream(a.getKey(state), page, 0);
            }
        }
    }
};

// A name for messages, without its slash: /DeviceRGB gives "DeviceRGB", and an array such as
// [/Indexed ...] gives "Indexed".
std::string name_of(QPDFObjectHandle o) {
    if (o.isName()) return o.getName().substr(1);
    if (o.isArray() && o.getArrayNItems() > 0 && o.getArrayItem(0).isName())
        return o.getArrayItem(0).getName().substr(1);
    return "unknown";
}

// The canonical name of a filter, "" for one zel-pdf does not know.
std::string filter_name(const std::string& name) {
    // The full name comes first, then its abbreviation, empty where none is accepted.
    static const char* const pairs[][2] = {
        {"/ASCIIHexDecode", "/AHx"}, {"/ASCII85Decode", "/A85"}, {"/LZWDecode", "/LZW"},
        {"/FlateDecode", "/Fl"},     {"/RunLengthDecode", "/RL"}, {"/DCTDecode", "/DCT"},
        {"/CCITTFaxDecode", "/CCF"}, {"/JBIG2Decode", ""},        {"/JPXDecode", ""},
        {"/Crypt", ""}};
    // The test of p[1][0] keeps an empty abbreviation from matching an empty name. Returning p[0]
    // + 1 drops the slash, so "/Fl" and "/FlateDecode" both give "FlateDecode".
    for (auto const& p : pairs)
        if (name == p[0] || (p[1][0] && name == p[1])) return p[0] + 1;
    return "";
}

// The default maps each component to 0..1, so three components need [0 1 0 1 0 1]. An absent array
// counts as the default, while [1 0], which inverts a gray image, does not: its stored values are
// not the ones shown.
bool is_default_decode(QPDFObjectHandle decode, int components) {
    if (decode.isNull()) return true;
    if (!decode.isArray() || decode.getArrayNItems() != 2 * components) return false;
    for (int i = 0; i < 2 * components; ++i) {
        QPDFObjectHandle v = decode.getArrayItem(i);
        if (!v.isNumber()) return false;
        if (v.getNumericValue() != (i % 2 ? 1.0 : 0.0)) return false;
    }
    return true;
}

// The number of colour components of the spaces zel-pdf enhances, 0 for
// every other space.
int enhanced_components(QPDFObjectHandle cs, std::string* name) {
    *name = name_of(cs);
    // A bare name carries no parameters, so only the two device spaces qualify; /DeviceCMYK or a
    // name defined in the resources gives 0.
    if (cs.isName()) {
        if (cs.getName() == "/DeviceRGB") return 3;
        if (cs.getName() == "/DeviceGray") return 1;
        return 0;
    }
    // The array families need a second element, the parameters or the profile.
    if (!cs.isArray() || cs.getArrayNItems() < 2) return 0;
    std::string family = cs.getArrayItem(0).isName() ? cs.getArrayItem(0).getName() : "";
    if (family == "/CalRGB") return 3;
    if (family == "/CalGray") return 1;
    if (family == "/ICCBased") {
        QPDFObjectHandle profile = cs.getArrayItem(1);
        if (!profile.isStream()) return 0;
        // An ICC profile's component count is taken from /N. With /N 4 the name becomes
        // "ICCBased/4" and the result 0, so the reason given for leaving the image shows the
        // count.
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        if (!n.isInteger()) return 0;
        long long count = n.getIntValue();
        *name = "ICCBased/" + std::to_string(count);
        return count == 3 || count == 1 ? (int)count : 0;
    }
    return 0;
}

// A Pipeline that keeps what it is given, up to a limit.
class capped_buffer : public Pipeline {
public:
    // The null next pipeline makes this the end of the chain.
    capped_buffer(std::string* out, uint64_t limit) : Pipeline("zel-pdf capped buffer", nullptr), out_(out), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        // Checked before appending, so the string never exceeds the limit, though it may reach it
        // exactly. A short Flate stream can expand enormously, and this stops it while it is being
        // decoded.
        if (out_->size() + len > limit_)
            throw std::runtime_error("the JPEG data is longer than " + std::to_string(limit_) + " bytes");
        out_->append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    std::string* out_;
    uint64_t limit_;
};

// UINT64_MAX stands for a size the library refuses. The caller must test for it before adding it
// to other sizes, or the sum would wrap around to a small number.
uint64_t stream_bytes_of(uint32_t width, uint32_t height) {
    BITMAPINFOHEADER h = rgb_header(width, height);
    ZEL_PLAN plan;
    if (!ZEL_query(&h, &plan)) return UINT64_MAX;
    return plan.stream_bytes;
}

// One decimal, in units of 1024 * 1024 bytes: 1572864 gives "1.5 MiB".
std::string mib(uint64_t bytes) {
    char text[40];
    std::snprintf(text, sizeof text, "%.1f MiB", (double)bytes / (1024.0 * 1024.0));
    return text;
}

// Leaves out of the page tree every kid that leads back to a /Pages node on
// its own path, which makes the tree a loop that qpdf refuses to walk (a
// node is what has /Kids, as qpdf takes it), and a node that the cut leaves
// without kids; the /Count of every node above a cut is set again. The pages
// stay, each reached once. Returns the pages under `node` (-1 where the tree
// lies deeper than kMaxDepth, which is left to qpdf); *cut counts the kids
// left out.
long mend_page_tree(QPDFObjectHandle node, std::vector<QPDFObjGen>* path, int depth, unsigned* cut) {
    QPDFObjectHandle kids = node.getKey("/Kids");
    // A return of -1 means the number of pages is unknown. It comes before the push, so path stays
    // balanced.
    if (!kids.isArray() || depth > kMaxDepth) return -1;
    unsigned cut_before = *cut;
    long pages = 0;
    bool known = true;
    // path holds the nodes from the root down to this one. Pushing before the loop lets a node
    // that lists itself be caught; popping at the end lets two separate branches share a node
    // without it passing for a loop.
    path->push_back(node.getObjGen());
    // The index moves on only when a kid is kept, because erasing one brings the next kid to the
    // same index.
    for (int i = 0; i < kids.getArrayNItems();) {
        QPDFObjectHandle kid = kids.getArrayItem(i);
        if (kid.isDictionary() && kid.hasKey("/Kids")) {
            QPDFObjGen og = kid.getObjGen();
            bool back = false;
            // Direct objects share one null id, so without isIndirect two unrelated direct nodes
            // would look the same.
            for (const QPDFObjGen& p : *path) back = back || (og.isIndirect() && p == og);
            unsigned cut_inside = *cut;
            long under = back ? 0 : mend_page_tree(kid, path, depth + 1, cut);
            // If A has the kid B and B's only kid is A, the inner call cuts A and returns 0 pages,
            // and then B is cut too, making *cut 2. A node that was empty from the start stays,
            // since nothing was cut inside it.
            if (back || (*cut != cut_inside && under == 0)) {
                kids.eraseItem(i);
                ++*cut;
                continue;
            }
            // One subtree of unknown size makes the total unknown, here and in the nodes above.
            if (under < 0) known = false;
            else pages += under;
        } else {
            ++pages;
        }
        ++i;
    }
    path->pop_back();
    // Nodes without a cut below them keep the /Count they came with, even a wrong one. Kids [page,
    // page, itself] end with /Count 2.
    if (*cut != cut_before && known) node.replaceKey("/Count", QPDFObjectHandle::newInteger(pages));
    return known ? pages : -1;
}

}  // namespace

void find_images(QPDF& pdf, std::vector<image_use>* images, std::set<QPDFObjGen>* masks,
                 std::vector<std::string>* notes) {
    walker w{images, masks, notes, {}, {}, false};
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    std::vector<QPDFObjGen> path;
    unsigned cut = 0;
    // The page count returned is not needed here; cut alone tells whether the tree was changed.
    if (root.isDictionary()) mend_page_tree(root, &path, 0, &cut);
    if (cut)
        notes->push_back("its page tree holds a loop (a /Pages node among its own kids): the tree "
                         "is written without it");
    unsigned page_number = 0;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        ++page_number;
        // getAttribute also finds resources inherited from a parent /Pages node, which a plain
        // getKey on the page would miss. The false asks for no private copy of a shared
        // dictionary.
        w.resources(page.getAttribute("/Resources", false), page_number, 0);
        QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
        if (!annots.isArray()) continue;
        for (int i = 0; i < annots.getArrayNItems(); ++i) {
            QPDFObjectHandle a = annots.getArrayItem(i);
            if (a.isDictionary()) w.appearance(a.getKey("/AP"), page_number);
        }
    }
}

std::string jpeg_bytes(QPDFObjectHandle image, const image_plan& plan_in, uint64_t limit) {
    image_plan plan = plan_in;
    std::string data;
    capped_buffer sink(&data, limit);
    // Without filters in front, the stored bytes are the JPEG itself, and qpdf_dl_none passes them
    // on undecoded.
    if (plan.prefix_filters.isNull() || plan.prefix_filters.getArrayNItems() == 0) {
        bool filtered = false;
        if (!image.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none, true, false))
            throw std::runtime_error("its data cannot be read");
        return data;
    }
    // The filters in front of DCTDecode are undone by qpdf on a copy of the
    // raw data that carries them alone, in a scratch document.
    std::shared_ptr<Buffer> raw = image.getRawStreamData();
    QPDF scratch;
    scratch.setSuppressWarnings(true);
    scratch.emptyPDF();
    QPDFObjectHandle copy = QPDFObjectHandle::newStream(&scratch, raw);
    raw.reset();
    // A chain [FlateDecode DCTDecode] becomes [FlateDecode] on the copy, so decoding it stops at
    // the JPEG data. The image in the real document is not touched.
    copy.replaceStreamData(copy.getRawStreamData(), plan.prefix_filters, plan.prefix_parms);
    bool filtered = false;
    // The specialized level is needed for RunLengthDecode, which qpdf does not undo at the
    // generalized one. If filtered is false, the bytes came through still encoded and must not be
    // taken for a JPEG.
    if (!copy.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false) || !filtered)
        throw std::runtime_error("the filters in front of its JPEG data fail");
    return data;
}

// The descriptive fields are filled before the first test, so that a plan that leaves the image
// can still report its size, colour space and filters. The tests then run roughly from cheap to
// costly, and the first that applies supplies the reason.
image_plan plan_image(QPDFObjectHandle image, const pdf_options& options, const std::set<QPDFObjGen>& masks) {
    image_plan p;
    p.og = image.getObjGen();
    QPDFObjectHandle dict = image.getDict();
    QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
    // Both sides are set or neither is; zeros mark them as unusable for the test further down.
    if (w.isInteger() && h.isInteger() && w.getIntValue() > 0 && h.getIntValue() > 0 &&
        w.getIntValue() <= kMaxSide && h.getIntValue() <= kMaxSide) {
        p.width = (uint32_t)w.getIntValue();
        p.height = (uint32_t)h.getIntValue();
    }
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    p.components = enhanced_components(cs, &p.color_space);
    if (cs.isNull()) p.color_space = "none";

    // The filter chain.
    QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
    std::vector<QPDFObjectHandle> filters, filter_parms;
    if (filter.isName()) {
        filters.push_back(filter);
        // With a single filter name the parameters may be a dictionary or an array, of which the
        // first element counts.
        filter_parms.push_back(parms.isArray() ? (parms.getArrayNItems() ? parms.getArrayItem(0) : QPDFObjectHandle::newNull()) : parms);
    } else if (filter.isArray()) {
        for (int i = 0; i < filter.getArrayNItems(); ++i) {
            filters.push_back(filter.getArrayItem(i));
            // Missing parameters become null, so that filters[i] and filter_parms[i] always belong
            // together.
            filter_parms.push_back(parms.isArray() && i < parms.getArrayNItems() ? parms.getArrayItem(i)
                                                                              : QPDFObjectHandle::newNull());
        }
    }
    bool unknown_filter = !(filter.isNull() || filter.isName() || filter.isArray());
    std::vector<std::string> names;
    for (auto& f : filters) {
        std::string n = f.isName() ? filter_name(f.getName()) : "";
        if (n.empty()) unknown_filter = true;
        // An unknown filter keeps its own name, for the message; an entry that is no name at all
        // shows as "?".
        names.push_back(n.empty() ? (f.isName() ? f.getName().substr(1) : "?") : n);
    }
    p.filters = names.empty() ? "none" : "";
    for (size_t i = 0; i < names.size(); ++i) p.filters += (i ? "+" : "") + names[i];

    // Works on p by reference and returns a copy, so the result carries what has been filled in up
    // to that point.
    auto leave = [&](const std::string& why) {
        p.action = image_action::leave;
        p.reason = why;
        return p;
    };
    if (masks.count(p.og)) return leave("the mask of another image");
    // Tested before the colour space, which a stencil mask does not have; otherwise the reason
    // would be a missing colour space.
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue())
        return leave("a stencil mask");
    if (!p.width || !p.height) return leave("its width or height is not a usable number");
    std::string last = names.empty() ? "" : names.back();
    if (last == "JPXDecode") return leave("JPEG 2000 is not rewritten");
    if (last == "JBIG2Decode") return leave("JBIG2 is not rewritten");
    if (last == "CCITTFaxDecode") return leave("CCITT fax data is not rewritten");
    if (unknown_filter) return leave("a filter that is not rewritten (" + p.filters + ")");
    // In [DCTDecode FlateDecode] the JPEG would have to be decoded before the next filter could
    // run, whereas the plan needs the JPEG data as the last layer. Writing i + 1 < size keeps an
    // empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < names.size(); ++i)
        if (names[i] == "DCTDecode") return leave("filters behind DCTDecode");
    if (!p.components) return leave("the colour space " + p.color_space + " is left as it is");
    QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
    if (!bpc.isInteger() || bpc.getIntValue() != 8)
        return leave(bpc.isInteger() ? std::to_string(bpc.getIntValue()) + " bits per component" : "no bits per component");
    if (!is_default_decode(dict.getKey("/Decode"), p.components)) return leave("a /Decode array that is not the default");
    // A /Mask that is a stream passes this test; only the array form selects pixels by their
    // colour values.
    if (dict.getKey("/Mask").isArray())
        return leave("a colour-key mask (/Mask array), which new pixel values would move");
    uint32_t longer = p.width > p.height ? p.width : p.height;
    // The longer side decides: with a minimum of 64, an image of 40 x 600 is still enhanced.
    if (longer < options.min_size)
        return leave("smaller than " + std::to_string(options.min_size) + " pixels (--min-size)");
    uint64_t pixels = (uint64_t)p.width * p.height;
    if (options.max_pixels && pixels > options.max_pixels)
        return leave("more than " + std::to_string(options.max_pixels) + " pixels (--max-pixels)");
    uint64_t zel_bytes = stream_bytes_of(p.width, p.height);
    if (zel_bytes == UINT64_MAX) return leave("the library does not take an image of this size");

    // Counted at three bytes a pixel for gray images as well. A width of 1000 gives rows of 3000
    // bytes and, for four bands of 16 rows, 192000 bytes.
    uint64_t row = (uint64_t)p.width * 3;
    uint64_t rows = 4 * 16 * row;  // the bands read, pushed, taken and written
    uint64_t decoded = pixels * (uint64_t)p.components;
    bool jpeg = last == "DCTDecode";
    QPDFObjectHandle prefix = QPDFObjectHandle::newArray(), prefix_parms = QPDFObjectHandle::newArray();
    // DCTDecode itself stays out of the prefix; for an image that is no JPEG the prefix is the
    // whole chain.
    size_t prefix_count = jpeg ? filters.size() - 1 : filters.size();
    bool any_parms = false;
    for (size_t i = 0; i < prefix_count; ++i) {
        prefix.appendItem(QPDFObjectHandle::newName("/" + names[i]));
        prefix_parms.appendItem(filter_parms[i]);
        if (!filter_parms[i].isNull()) any_parms = true;
    }
    // These must be set before jpeg_bytes is called below, since it reads them from the plan.
    p.prefix_filters = prefix;
    p.prefix_parms = any_parms ? prefix_parms : QPDFObjectHandle::newNull();

    if (jpeg) {
        QPDFObjectHandle dct_parms = filter_parms.back();
        if (dct_parms.isDictionary() && dct_parms.hasKey("/ColorTransform")) {
            QPDFObjectHandle ct = dct_parms.getKey("/ColorTransform");
            // The PDF default is 1 for three components and 0 otherwise. Another value would have
            // a PDF reader convert colours differently from what the JPEG alone tells libjpeg.
            int expected = p.components == 3 ? 1 : 0;
            if (!ct.isInteger() || ct.getIntValue() != expected)
                return leave("a DCTDecode /ColorTransform other than the default");
        }
        std::string data;
        try {
            // Twice the decoded pixels plus 1 MiB is ample for a real JPEG: 1000 x 1000 in RGB
            // allows 7048576 bytes.
            data = jpeg_bytes(image, p, decoded * 2 + (1u << 20));
        } catch (std::exception& e) {
            return leave(std::string("its JPEG data cannot be read: ") + e.what());
        }
        std::string reason = inspect_jpeg(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &p.jpeg);
        if (!reason.empty()) return leave("a damaged JPEG header (" + reason + ")");
        if (p.jpeg.components != p.components)
            return leave("a JPEG of " + std::to_string(p.jpeg.components) + " components in " + p.color_space);
        // The buffers and the memory estimate follow the dictionary's size, so the JPEG has to
        // agree with it exactly.
        if (p.jpeg.width != p.width || p.jpeg.height != p.height)
            return leave("a JPEG of " + std::to_string(p.jpeg.width) + "x" + std::to_string(p.jpeg.height) +
                         " pixels where the dictionary says " + std::to_string(p.width) + "x" + std::to_string(p.height));
        if (p.components == 3 && p.jpeg.color_space != 2 /* JCS_YCbCr */ && p.jpeg.color_space != 3 /* JCS_RGB */) {
            return leave("a JPEG in a colour model other than YCbCr or RGB");
        }
        // A quality of 0 in the options selects the one estimated from the image's own
        // quantization tables.
        p.quality = options.quality ? options.quality : p.jpeg.quality;
        // The JPEG in, libjpeg's decoder and encoder, the JPEG out, which
        // the PDF writer holds whole until it knows its length (taken as
        // twice the input's).
        p.memory = zel_bytes + rows + data.size() + p.jpeg.decoder_bytes + (row * 32 + (1u << 20)) + 2 * data.size();
        p.action = image_action::jpeg;
    } else {
        // The output, Flate data that the PDF writer holds whole until it
        // knows its length: at most the pixels and a little.
        p.memory = zel_bytes + rows + decoded + decoded / 1000 + (1u << 16);
        p.action = image_action::lossless;
    }
    // A need exactly equal to the budget is accepted, and a budget of 0 switches the test off.
    if (options.max_memory && p.memory > options.max_memory)
        return leave("needs " + mib(p.memory) + ", over the memory budget of " + mib(options.max_memory) +
                     " (--max-memory)");
    return p;
}

}  // namespace zel_pdf
