// SPDX-License-Identifier: Apache-2.0
// zel-pdf end to end: the program runs on PDFs made by other programs and on
// small fixtures, and the output is read back with qpdf and compared with the
// input object by object. An image expected to be enhanced must hold the
// library's result on the input's pixels: exactly, for an image stored
// losslessly; for a JPEG, the same bytes as the JPEG encoder gives for the
// library's result, and close to it when decoded. Every other object (pages,
// content streams, fonts, annotations, outline, metadata, masks, the images
// left alone) must be as it was.
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf_jpeg.h"
#include "zel.h"

namespace {

// Runs the zel-pdf program through the shell and verifies its exit status, its messages and the
// PDF it writes. Most checks of an output meet in check_output: it opens input and output with
// qpdf, lists the images of both by place of use, and looks up in the case's rules what should
// have become of them. Images expected to be enhanced are recomputed with the library and
// compared, and their object ids are collected. The comparer then walks both documents side by
// side and uses that set to excuse those images' data, so the set has to be filled first.
const std::string kFixtures = ZEL_PDF_FIXTURES;
const std::string kMade = ZEL_PDF_MADE;
const std::string kProgram = ZEL_PDF_PROGRAM;
const std::string kWork = ZEL_PDF_WORK;

// Checked-in fixtures win over generated files of the same name. A name found in neither place
// still yields a path in kMade, which the refusal test for a missing file relies on.
std::string find_input(const std::string& name) {
    struct stat st;
    if (stat((kFixtures + "/" + name).c_str(), &st) == 0) return kFixtures + "/" + name;
    return kMade + "/" + name;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
    // Binary mode matters because whole PDFs are compared through this function as well. A file
    // that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct run_result {
    // Stays -1 when the program did not exit normally, for example when a signal ended it, so no
    // expected exit status can match by accident.
    int status = -1;
    std::string err;
};

// The arguments go to the shell unquoted, so callers can add redirections and quotes of their own,
// and a path with spaces would be split. Standard error goes to a file named by process id and
// counter, which keeps test processes running in parallel apart.
run_result run(const std::string& args) {
    static int counter = 0;
    std::string err = kWork + "/stderr-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string cmd = kProgram + " " + args + " 2> " + err;
    int raw = std::system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read_text(err);
    unlink(err.c_str());
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    // Empty lines are dropped, so the line counts in the tests refer to lines with text.
    while (std::getline(s, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// ------------------------------------------------------------ the images

// Every image by where it is used: page, resource names of forms, annotation
// appearances, and /SMask or /Mask for the masks an image names.
void collect_resources(QPDFObjectHandle res, const std::string& at, std::set<QPDFObjGen>* forms,
                       std::map<std::string, QPDFObjectHandle>* images) {
    // Resources without an /XObject dictionary simply contribute no images, and the walk goes on
    // elsewhere.
    if (!res.isDictionary()) return;
    QPDFObjectHandle x = res.getKey("/XObject");
    if (!x.isDictionary()) return;
    for (auto const& key : x.getKeys()) {
        QPDFObjectHandle o = x.getKey(key);
        if (!o.isStream()) continue;
        // The leading slash of the name is cut off, so nested forms build paths such as
        // p2/FmOuter/FmMiddle/FmInner/ImDeep, which the patterns in the rules are matched against.
        std::string path = at + "/" + key.substr(1);
        if (o.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
            (*images)[path] = o;
            // A /Mask may also be an array of colour keys; it is not a stream then and is not
            // listed as an image.
            for (const char* m : {"/SMask", "/Mask"})
                if (o.getDict().getKey(m).isStream()) (*images)[path + m] = o.getDict().getKey(m);
        } else if (forms->insert(o.getObjGen()).second) {
            // A form is entered the first time it is met, which ends recursion through forms that
            // contain themselves. Images inside a shared form are therefore listed under the first
            // path, whereas an image placed directly on two pages gets an entry for both.
            collect_resources(o.getDict().getKey("/Resources"), path, forms, images);
        }
    }
}

std::map<std::string, QPDFObjectHandle> images_of(QPDF& pdf) {
    std::map<std::string, QPDFObjectHandle> images;
    std::set<QPDFObjGen> forms;
    int n = 0;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        std::string at = "p" + std::to_string(++n);
        // getAttribute also finds resources inherited from a parent node of the page tree, which a
        // plain getKey on the page would miss.
        collect_resources(page.getAttribute("/Resources", false), at, &forms, &images);
        QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
        for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
            QPDFObjectHandle ap = annots.getArrayItem(i).getKey("/AP");
            // Handles a normal appearance that is a single stream; one given as a dictionary of
            // states is passed over. The index in the path still counts the skipped annotations.
            if (!ap.isDictionary() || !ap.getKey("/N").isStream()) continue;
            QPDFObjectHandle form = ap.getKey("/N");
            std::string path = at + "/annot" + std::to_string(i) + "/N";
            if (forms.insert(form.getObjGen()).second)
                collect_resources(form.getDict().getKey("/Resources"), path, &forms, &images);
        }
    }
    return images;
}

// ------------------------------------------------------------ the library's result

std::vector<unsigned char> enhanced_by_library(const std::vector<unsigned char>& pixels, uint32_t width,
                                               uint32_t height, int components) {
    // Library rows are padded to a multiple of 4 bytes while the PDF's pixels are packed: 5 pixels
    // take 15 bytes and a stride of 16. Both copy loops below translate between the two layouts.
    size_t stride = ((size_t)width * 3 + 3) & ~(size_t)3;
    std::vector<unsigned char> bits(stride * height), out(stride * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                bits[y * stride + 3 * x + c] =
                    pixels[((size_t)y * width + x) * components + (components == 3 ? c : 0)];
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = (int32_t)width;
    // A negative height marks the rows as top-down, the order in which the PDF's pixels arrive.
    h.biHeight = -(int32_t)height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = ZEL_COMPRESSION_RGB;
    // EXPECT is used because googletest's ASSERT macros return without a value and do not compile
    // in a function that returns one. The other helpers with results do the same.
    EXPECT_EQ(ZEL_img_proc_ex(&h, bits.data(), nullptr, out.data()), 1);
    std::vector<unsigned char> result(pixels.size());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                // A gray image's new value is the green channel.
                result[((size_t)y * width + x) * components + c] =
                    out[y * stride + 3 * x + (components == 3 ? c : 1)];
    return result;
}

// Makes a copy, so the bytes stay valid after the qpdf buffer is released.
std::vector<unsigned char> bytes_of(std::shared_ptr<Buffer> b) {
    return std::vector<unsigned char>(b->getBuffer(), b->getBuffer() + b->getSize());
}

// Filters are listed in the order in which they are undone, so the last one names the format of
// the image data itself. No filter at all gives an empty string.
std::string last_filter(QPDFObjectHandle dict) {
    QPDFObjectHandle f = dict.getKey("/Filter");
    if (f.isName()) return f.getName();
    if (f.isArray() && f.getArrayNItems()) return f.getArrayItem(f.getArrayNItems() - 1).getName();
    return "";
}

// The JPEG data of an image, the filters in front of DCTDecode undone.
std::string jpeg_data(QPDFObjectHandle image) {
    QPDFObjectHandle f = image.getDict().getKey("/Filter");
    if (f.isName()) return bytes_of(image.getRawStreamData()).empty() ? "" : std::string(
        reinterpret_cast<const char*>(image.getRawStreamData()->getBuffer()), image.getRawStreamData()->getSize());
    // For a filter array the stream is rebuilt in a scratch document with the last filter left
    // out. [/FlateDecode /DCTDecode] becomes [/FlateDecode], so decoding the copy stops at the
    // JPEG bytes. The input document is not changed.
    QPDF scratch;
    scratch.emptyPDF();
    QPDFObjectHandle copy = QPDFObjectHandle::newStream(&scratch, image.getRawStreamData());
    QPDFObjectHandle prefix = QPDFObjectHandle::newArray();
    for (int i = 0; i + 1 < f.getArrayNItems(); ++i) prefix.appendItem(f.getArrayItem(i));
    copy.replaceStreamData(copy.getRawStreamData(), prefix, QPDFObjectHandle::newNull());
    auto b = copy.getStreamData(qpdf_dl_specialized);
    // The bytes are copied into the string before the scratch document goes out of scope.
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Decodes a whole JPEG into packed rows. The reader's calls return an error text, so an empty
// string means success; the size facts are read after open and determine the buffer for read_rows.
std::vector<unsigned char> decode_jpeg(const std::string& data, uint32_t* width, uint32_t* height, int* comps) {
    zel_pdf::jpeg_reader reader;
    std::vector<unsigned char> pixels;
    EXPECT_EQ(reader.open(reinterpret_cast<const unsigned char*>(data.data()), data.size(), false), "");
    *width = reader.facts().width;
    *height = reader.facts().height;
    *comps = reader.facts().components;
    pixels.resize((size_t)*width * *height * *comps);
    EXPECT_EQ(reader.read_rows(pixels.data(), *height), "");
    return pixels;
}

// ------------------------------------------------------------ object comparison

// Compares two objects of two documents, following references (each pair
// once). Image streams in `enhanced` (by their objects in `a`) are compared
// by their dictionaries only, without /Filter, /DecodeParms and /Length.
class comparer {
public:
    // Keeps a reference to the set, not a copy, so the set must outlive the comparer.
    comparer(const std::set<QPDFObjGen>& enhanced) : enhanced_(enhanced) {}

    // The text in where grows with the path walked, so a failure names the place. A failed ASSERT
    // leaves just the current call, and the comparison of sibling objects continues.
    void same(QPDFObjectHandle a, QPDFObjectHandle b, const std::string& where) {
        if (a.isIndirect() || b.isIndirect()) {
            ASSERT_EQ(a.isIndirect(), b.isIndirect()) << where;
            auto key = std::make_pair(a.getObjGen(), b.getObjGen());
            // Remembering the pair ends the recursion when objects refer to each other in a
            // circle, and saves comparing shared objects again.
            if (!seen_.insert(key).second) return;
            auto previous = partner_.find(a.getObjGen());
            // Reaching this point with a known partner means a new pairing. If object 5 was first
            // matched with 7 and now meets 9, the expectation fails, which catches a shared object
            // that the output has duplicated.
            if (previous != partner_.end()) {
                // One object stays one object.
                EXPECT_EQ(previous->second, b.getObjGen()) << where << ": one object became two";
                return;
            }
            partner_[a.getObjGen()] = b.getObjGen();
        }
        ASSERT_EQ(a.getTypeCode(), b.getTypeCode()) << where;
        if (a.isArray()) {
            ASSERT_EQ(a.getArrayNItems(), b.getArrayNItems()) << where;
            for (int i = 0; i < a.getArrayNItems(); ++i)
                same(a.getArrayItem(i), b.getArrayItem(i), where + "[" + std::to_string(i) + "]");
        } else if (a.isDictionary()) {
            same_dict(a, b, where, false);
        } else if (a.isStream()) {
            // Membership is tested with the input's object id, because the output may number its
            // objects differently.
            bool image = enhanced_.count(a.getObjGen()) > 0;
            same_dict(a.getDict(), b.getDict(), where, image);
            if (!image) {
                // The raw bytes are compared with filters still applied, so recompressing an
                // untouched stream counts as a change even if it decodes to the same data.
                EXPECT_TRUE(bytes_of(a.getRawStreamData()) == bytes_of(b.getRawStreamData()))
                    << where << ": stream data changed";
            }
        } else if (a.isString()) {
            EXPECT_EQ(a.getStringValue(), b.getStringValue()) << where;
        } else {
            EXPECT_EQ(a.unparse(), b.unparse()) << where;
        }
    }

    std::map<QPDFObjGen, QPDFObjGen> partner_;

private:
    void same_dict(QPDFObjectHandle a, QPDFObjectHandle b, const std::string& where, bool image) {
        std::set<std::string> ka = a.getKeys(), kb = b.getKeys();
        for (const char* k : {"/Length", "/Filter", "/DecodeParms"}) {
            // /Length is left out for any dictionary, since the stream bytes are compared
            // directly. /Filter and /DecodeParms are excused for enhanced images alone, whose data
            // is encoded anew.
            if (!image && std::string(k) != "/Length") continue;
            ka.erase(k);
            kb.erase(k);
        }
        ASSERT_EQ(ka, kb) << where;
        for (auto const& k : ka) {
            // This skips every key called /P, including the permission number in an encryption
            // dictionary; check_output compares that one through isEncrypted.
            if (k == "/Parent" || k == "/P") {  // back links: compared from the other side
                continue;
            }
            same(a.getKey(k), b.getKey(k), where + k);
        }
    }

    const std::set<QPDFObjGen>& enhanced_;
    std::set<std::pair<QPDFObjGen, QPDFObjGen>> seen_;
};

// ------------------------------------------------------------ the cases

struct pdf_case {
    // The rules are pairs of a path pattern and an expected outcome, kept in the order of the line
    // because the first match decides.
    std::string file, options;
    std::vector<std::pair<std::string, std::string>> rules;
};

std::vector<pdf_case> read_cases() {
    std::vector<pdf_case> cases;
    std::ifstream f(ZEL_PDF_CASES);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        pdf_case c;
        size_t bar = line.find('|');
        std::stringstream head(line.substr(0, bar)), tail(line.substr(bar + 1));
        head >> c.file;
        std::string word;
        while (head >> word) c.options += (c.options.empty() ? "" : " ") + word;
        while (tail >> word) {
            // The split is at the first equals sign, so a pattern cannot contain one.
            size_t eq = word.find('=');
            c.rules.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        }
        cases.push_back(c);
    }
    return cases;
}

std::string expectation(const pdf_case& c, const std::string& path) {
    for (auto const& r : c.rules)
        if (fnmatch(r.first.c_str(), path.c_str(), 0) == 0) return r.second;
    return "same";
}

// An explicit option wins; 10 is the length of "--quality " and atoi stops at the next space.
// Otherwise the expected quality is the one estimated from the input's own JPEG data.
int quality_of(const std::string& options, const std::string& jpeg) {
    size_t q = options.find("--quality ");
    if (q != std::string::npos) return std::atoi(options.c_str() + q + 10);
    zel_pdf::jpeg_facts facts;
    EXPECT_EQ(zel_pdf::inspect_jpeg(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &facts), "");
    return facts.quality;
}

// Recomputes the result from the input's pixels. JPEG images are checked twice, against a
// reference encoding byte by byte and then decoded against the library's pixels; other images have
// to match exactly after decoding.
void check_enhanced(const pdf_case& c, const std::string& path, QPDFObjectHandle in, QPDFObjectHandle out) {
    SCOPED_TRACE(path);
    QPDFObjectHandle d = in.getDict();
    uint32_t width = (uint32_t)d.getKey("/Width").getIntValue(), height = (uint32_t)d.getKey("/Height").getIntValue();
    if (last_filter(d) == "/DCTDecode") {
        // The output must name DCTDecode alone, even if the input wrapped its JPEG in further
        // filters. That is why the output's raw stream can be taken as the JPEG below.
        ASSERT_TRUE(out.getDict().getKey("/Filter").isNameAndEquals("/DCTDecode"));
        std::string jin = jpeg_data(in);
        std::string jout(reinterpret_cast<const char*>(out.getRawStreamData()->getBuffer()),
                         out.getRawStreamData()->getSize());
        uint32_t w = 0, h = 0;
        int comps = 0;
        std::vector<unsigned char> pixels = decode_jpeg(jin, &w, &h, &comps);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        std::vector<unsigned char> expected = enhanced_by_library(pixels, w, h, comps);
        // The encoder's output for the library's result, with the original's
        // sampling, colour model and markers.
        zel_pdf::jpeg_reader original;
        // decode_jpeg keeps its reader to itself, so the input is opened again for the facts and
        // markers that the reference encoding needs.
        ASSERT_EQ(original.open(reinterpret_cast<const unsigned char*>(jin.data()), jin.size(), false), "");
        std::string reference;
        zel_pdf::jpeg_writer writer;
        // The writer hands its output over in pieces, and the callback collects them. The
        // reference is complete once finish has returned.
        ASSERT_EQ(writer.open(w, h, comps, original.facts().color_space, original.facts().sampling,
                              quality_of(c.options, jin), original.markers(),
                              [&](const unsigned char* p, size_t n) { reference.append((const char*)p, n); }),
                  "");
        ASSERT_EQ(writer.write_rows(expected.data(), h), "");
        ASSERT_EQ(writer.finish(), "");
        EXPECT_TRUE(reference == jout) << "the JPEG differs from the encoder's output for the library's result";
        // Decoded, it is the library's result within JPEG's loss.
        uint32_t ow = 0, oh = 0;
        int ocomps = 0;
        std::vector<unsigned char> back = decode_jpeg(jout, &ow, &oh, &ocomps);
        ASSERT_EQ(ow, w);
        ASSERT_EQ(oh, h);
        ASSERT_EQ(ocomps, comps);
        zel_pdf::jpeg_facts facts_out;
        ASSERT_EQ(zel_pdf::inspect_jpeg((const unsigned char*)jout.data(), jout.size(), &facts_out), "");
        // Component counts were found equal above, so the same index is valid in both sampling
        // lists.
        for (size_t i = 0; i < facts_out.sampling.size(); ++i) {
            EXPECT_EQ(facts_out.sampling[i].h, original.facts().sampling[i].h);
            EXPECT_EQ(facts_out.sampling[i].v, original.facts().sampling[i].v);
        }
        double sum = 0, moved = 0;
        for (size_t i = 0; i < back.size(); ++i) {
            sum += std::abs((int)back[i] - (int)expected[i]);
            // Measures how far the library moved the pixels. Without this a program that changes
            // nothing could pass on an image that the library leaves alone.
            moved += std::abs((int)expected[i] - (int)pixels[i]);
        }
        // The limit applies to the mean difference per sample, so single samples may be further
        // off.
        EXPECT_LT(sum / back.size(), 8.0) << "decoded, the JPEG is far from the library's result";
        EXPECT_GT(moved, 0.0) << "the library changed nothing";
    } else {
        ASSERT_TRUE(out.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
        std::vector<unsigned char> pixels = bytes_of(in.getStreamData(qpdf_dl_specialized));
        // The component count follows from the data size: 34560 bytes at 120 x 96 are 34560 /
        // 11520 = 3. Integer division tolerates a few surplus bytes at the end, and the resize
        // below cuts them off.
        int comps = (int)(pixels.size() / ((size_t)width * height));
        ASSERT_TRUE(comps == 1 || comps == 3);
        pixels.resize((size_t)width * height * comps);
        std::vector<unsigned char> expected = enhanced_by_library(pixels, width, height, comps);
        std::vector<unsigned char> got = bytes_of(out.getStreamData(qpdf_dl_specialized));
        EXPECT_TRUE(got == expected) << "the pixels are not the library's result";
        EXPECT_TRUE(expected != pixels) << "the library changed nothing";
    }
}

// googletest picks this up by argument type and shows the file and options in failure messages in
// place of the raw bytes of the struct.
void PrintTo(const pdf_case& c, std::ostream* os) { *os << c.file << " " << c.options; }

class ZelPdfCase : public ::testing::TestWithParam<pdf_case> {};

// Checks an output against its input under the case's rules; `err` is what
// the program wrote to the standard error with -v.
void check_output(const pdf_case& c, const std::string& in_path, const std::string& out_path,
                  const std::string* err) {
    QPDF in, out;
    // Input files may be damaged on purpose, so their warnings are silenced. The output gets no
    // such allowance and has to load without any.
    in.setSuppressWarnings(true);
    in.processFile(in_path.c_str());
    out.processFile(out_path.c_str());
    EXPECT_TRUE(out.getWarnings().empty()) << "the output needs repair";
    auto in_images = images_of(in), out_images = images_of(out);
    // Equal counts together with the lookup of each input path below mean that both documents have
    // the same set of image paths.
    ASSERT_EQ(in_images.size(), out_images.size());
    if (err) {
        // One -v line per image object the pages use.
        std::set<QPDFObjGen> objects;
        for (auto const& i : in_images)
            if (i.first.find("/SMask") == std::string::npos && i.first.find("/Mask") == std::string::npos)
                objects.insert(i.second.getObjGen());
        size_t image_lines = 0;
        for (auto const& line : lines_of(*err))
            if (line.find(", object ") != std::string::npos) ++image_lines;
        EXPECT_EQ(image_lines, objects.size()) << *err;
    }

    std::set<QPDFObjGen> enhanced;
    for (auto const& i : in_images) {
        ASSERT_TRUE(out_images.count(i.first)) << i.first;
        std::string expect = expectation(c, i.first);
        if (expect == "enhanced") {
            enhanced.insert(i.second.getObjGen());
            check_enhanced(c, i.first, i.second, out_images[i.first]);
        } else {
            // Catches a misspelt outcome in a rule, which would otherwise pass silently as "same".
            ASSERT_EQ(expect, "same");
        }
    }
    // Everything else, images left alone included, is as it was.
    comparer cmp(enhanced);
    // One comparer serves all three walks, so an object reachable from more than one of them must
    // keep the same partner throughout.
    cmp.same(in.getRoot(), out.getRoot(), "Root");
    cmp.same(in.getTrailer().getKey("/Info"), out.getTrailer().getKey("/Info"), "Info");
    cmp.same(in.getTrailer().getKey("/Encrypt"), out.getTrailer().getKey("/Encrypt"), "Encrypt");
    EXPECT_EQ(in.isEncrypted(), out.isEncrypted());
    if (in.isEncrypted()) {
        // The two numbers are the revision of the security handler and the permission bits. The
        // allow calls below compare the rights as qpdf interprets them.
        int in_r = 0, in_p = 0, out_r = 0, out_p = 0;
        in.isEncrypted(in_r, in_p);
        out.isEncrypted(out_r, out_p);
        EXPECT_EQ(in_r, out_r);
        EXPECT_EQ(in_p, out_p);
        EXPECT_EQ(in.allowPrintHighRes(), out.allowPrintHighRes());
        EXPECT_EQ(in.allowExtractAll(), out.allowExtractAll());
        EXPECT_EQ(in.allowModifyAll(), out.allowModifyAll());
    }
}

TEST_P(ZelPdfCase, EnhancesThePhotographsAndLeavesTheRest) {
    const pdf_case& c = GetParam();
    std::string in_path = find_input(c.file);
    ASSERT_TRUE(exists(in_path)) << in_path;
    // The process id keeps parallel runs apart; cases on the same file within one process run one
    // after another.
    std::string out_path = kWork + "/out-" + std::to_string(getpid()) + "-" + c.file;
    run_result r = run(c.options + " -v " + in_path + " " + out_path);
    // An ASSERT here, because without a successful run there is no output to open.
    ASSERT_EQ(r.status, 0) << r.err;
    check_output(c, in_path, out_path, &r.err);
    unlink(out_path.c_str());
}

// Test names may contain letters, digits and underscores, so other characters are replaced. The
// index at the end keeps names distinct when two cases differ just in replaced characters.
std::string case_name(const ::testing::TestParamInfo<pdf_case>& info) {
    std::string name = info.param.file + "_" + info.param.options;
    std::string clean;
    for (char ch : name)
        clean += std::isalnum((unsigned char)ch) ? ch : '_';
    return clean + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Files, ZelPdfCase, ::testing::ValuesIn(read_cases()), case_name);

// ------------------------------------------------------------ single behaviours

TEST(ZelPdf, SharedImageIsEnhancedOnceAndStaysOneObject) {
    std::string out_path = kWork + "/shared.pdf";
    run_result r = run(find_input("structure.pdf") + " " + out_path);
    ASSERT_EQ(r.status, 0) << r.err;
    QPDF out;
    out.processFile(out_path.c_str());
    auto images = images_of(out);
    // Checked before the lookups below, since operator[] would insert an empty handle for a
    // missing path.
    ASSERT_TRUE(images.count("p1/ImShared") && images.count("p3/ImAgain"));
    EXPECT_EQ(images["p1/ImShared"].getObjGen(), images["p3/ImAgain"].getObjGen());
    // These two paths cover an image three forms deep and one in an annotation's appearance.
    EXPECT_TRUE(images.count("p2/FmOuter/FmMiddle/FmInner/ImDeep"));
    EXPECT_TRUE(images.count("p2/annot0/N/ImStamp"));
    unlink(out_path.c_str());
}

struct refusal {
    const char* file;
    const char* words;  // in the one line of the error
};

// Shows the file name for a failing case; without it googletest would print the struct's bytes.
void PrintTo(const refusal& r, std::ostream* os) { *os << r.file; }

class ZelPdfRefuses : public ::testing::TestWithParam<refusal> {};

TEST_P(ZelPdfRefuses, WithOneLineAndNoOutput) {
    std::string in_path = find_input(GetParam().file);
    std::string dir = kWork + "/refused-" + std::string(GetParam().file);
    // A directory per case makes the check at the end possible. The result is not tested, so a
    // directory left by an earlier run does no harm, and the unlink below removes an old output
    // from it.
    mkdir(dir.c_str(), 0755);
    std::string out_path = dir + "/out.pdf";
    unlink(out_path.c_str());
    run_result r = run(in_path + " " + out_path);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The message has to name the input path as well as the reason.
    EXPECT_NE(lines[0].find(in_path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().words), std::string::npos) << lines[0];
    EXPECT_FALSE(exists(out_path));
    // No temporary file is left beside it either.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << dir << " is not empty";
}

INSTANTIATE_TEST_SUITE_P(Files, ZelPdfRefuses,
                         ::testing::Values(refusal{"broken.pdf", "not a PDF that can be read"},
                                           refusal{"password.pdf", "password"},
                                           refusal{"no-such-file.pdf", "cannot be read (No such file"}));

TEST(ZelPdf, DamagedImagesAreLeftWithOneLineEachUnlessLenient) {
    std::string in_path = find_input("badjpeg.pdf");
    std::string out_path = kWork + "/badjpeg-out.pdf";
    run_result r = run(in_path + " " + out_path);
    // Damaged images do not fail the run: the status is 0 and the two lines on standard error
    // report them, in the order checked here.
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("left as it was: Premature end of JPEG file"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("left as it was: the image data ends after 48 of its 96 rows"), std::string::npos)
        << lines[1];

    // Writes to the same output path, so the first output is replaced before it is read.
    run_result lenient = run("--lenient " + in_path + " " + out_path);
    ASSERT_EQ(lenient.status, 0) << lenient.err;
    QPDF in, out;
    in.processFile(in_path.c_str());
    out.processFile(out_path.c_str());
    auto a = images_of(in), b = images_of(out);
    std::string cut_in = jpeg_data(a["p1/ImCut"]), cut_out = jpeg_data(b["p1/ImCut"]);
    EXPECT_NE(cut_in, cut_out);
    uint32_t w = 0, h = 0;
    int comps = 0;
    // The checks inside decode_jpeg are the point of this call: they fail if the rewritten image
    // cannot be opened or does not deliver its full 96 rows.
    decode_jpeg(cut_out, &w, &h, &comps);  // a whole JPEG now
    EXPECT_EQ(w, 120u);
    EXPECT_EQ(h, 96u);
    unlink(out_path.c_str());
}

// A page tree with a loop (loop.pdf: structure.pdf's tree with a /Pages
// node that names the root as its kid) is mended, not refused, with or
// without --lenient: the output is structure.pdf's, enhanced, without the
// loop, and one line says so.
TEST(ZelPdf, APageTreeWithALoopIsMendedAndItsPagesEnhanced) {
    // The empty string is the run without --lenient; both runs must give the same outcome.
    for (const char* options : {"", "--lenient"}) {
        SCOPED_TRACE(options);
        std::string out_path = kWork + "/loop-out.pdf";
        run_result r = run(std::string(options) + " " + find_input("loop.pdf") + " " + out_path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("its page tree holds a loop"), std::string::npos) << lines[0];
        pdf_case c;
        c.file = "structure.pdf";
        c.options = options;
        c.rules = {{"*", "enhanced"}};
        // No -v was given, so there are no lines per image to count and the last argument is null.
        // The options are still passed in the case, as quality_of looks at them.
        check_output(c, find_input("structure.pdf"), out_path, nullptr);
        unlink(out_path.c_str());
    }
}

// As a CUPS filter: job-id user title copies options [file], the PDF on the
// standard output.
TEST(ZelPdfFilter, EnhancesTheJobFromAFileOrTheStandardInput) {
    pdf_case c;
    // The order matters: "*" first would claim the masks as well, since the first matching rule
    // decides.
    c.rules = {{"*/SMask", "same"}, {"*", "enhanced"}};
    std::string in_path = find_input("img2pdf.pdf");
    std::string out_path = kWork + "/filtered.pdf";
    // The first form names the input as the sixth argument, the second leaves it out and feeds
    // standard input. The quotes are for the shell, '' being an empty options argument, and
    // "-title" shows that a job title starting with a dash is not read as an option.
    for (std::string args : {"7 alice title 1 '' " + in_path + " > " + out_path,
                             "7 alice -title 1 'media=a4' < " + in_path + " > " + out_path}) {
        SCOPED_TRACE(args);
        run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("INFO: zel-pdf enhanced 4 of 4 images"), std::string::npos) << r.err;
        // The case has no options, so JPEG quality is expected to follow the input's own.
        check_output(c, in_path, out_path, nullptr);
    }
    unlink(out_path.c_str());
}

TEST(ZelPdfFilter, PassesTheJobThroughUnchangedWhenOffOrOnFailure) {
    struct pass_case {
        const char* file;
        const char* options;
        const char* line;  // in the standard error
    };
    // The first two cases switch the enhancement off, with and without quotes around the value;
    // the last two are inputs that the plain command refuses with status 1.
    for (pass_case p : {pass_case{"kinds.pdf", "zel-enhance=off", "INFO: zel-enhance=off"},
                        pass_case{"kinds.pdf", "copies=2 zel-enhance='off'", "INFO: zel-enhance=off"},
                        pass_case{"broken.pdf", "", "WARNING: zel-pdf: "},
                        pass_case{"password.pdf", "", "WARNING: zel-pdf: "}}) {
        SCOPED_TRACE(p.file + std::string(" ") + p.options);
        std::string in_path = find_input(p.file);
        std::string out_path = kWork + "/passed.pdf";
        // Double quotes around the options let the single quotes in 'off' reach the program, which
        // has to deal with them itself.
        run_result r = run(std::string("7 alice title 1 \"") + p.options + "\" < " + in_path + " > " + out_path);
        // As a filter the program reports success even for a PDF it cannot process, because the
        // job is still delivered. The problem shows as a warning line.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(p.line), std::string::npos) << r.err;
        EXPECT_TRUE(read_text(in_path) == read_text(out_path)) << "the job changed";
        unlink(out_path.c_str());
    }
}

// Not a test of its own: the CUPS stage runs it on the jobs a print server
// wrote, with ZEL_PDF_CHECK="PLAIN.pdf ENHANCED.pdf PATTERN=EXPECT..." and
// --gtest_also_run_disabled_tests.
TEST(ZelPdfCheck, DISABLED_Files) {
    const char* rules = std::getenv("ZEL_PDF_CHECK");
    ASSERT_NE(rules, nullptr) << "ZEL_PDF_CHECK is not set";
    std::stringstream words(rules);
    std::string in_path, out_path, word;
    // The first two words are the paths, so neither may contain a space. The remaining words are
    // rules as in the case file, and with none given the images are expected to be unchanged.
    words >> in_path >> out_path;
    pdf_case c;
    while (words >> word) {
        size_t eq = word.find('=');
        c.rules.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    check_output(c, in_path, out_path, nullptr);
}

TEST(ZelPdf, UsageErrorsExitTwo) {
    for (const char* args : {"", "one.pdf", "--quality 0 a.pdf b.pdf", "--quality 101 a.pdf b.pdf",
                             "--max-memory lots a.pdf b.pdf", "--frobnicate a.pdf b.pdf"}) {
        run_result r = run(args);
        // Status 2 sets a wrong command line apart from a refused input, for which ZelPdfRefuses
        // expects 1.
        EXPECT_EQ(r.status, 2) << args;
    }
}

// The estimate of a JPEG's quality finds the quality that made its tables.
TEST(ZelPdfJpeg, QualityEstimateFindsTheEncodersQuality) {
    // Covers both sides of 50 and the upper end of the scale, and asks for the exact value back,
    // not a near one.
    for (int q : {10, 35, 50, 75, 85, 90, 95, 100}) {
        std::string data;
        zel_pdf::jpeg_writer w;
        // A flat gray picture is enough, as the estimate is made from the quantisation tables and
        // not from the pixels.
        std::vector<unsigned char> rows(64 * 64 * 3, 128);
        ASSERT_EQ(w.open(64, 64, 3, 3 /* JCS_YCbCr */, {{2, 2}, {1, 1}, {1, 1}}, q, {},
                         [&](const unsigned char* p, size_t n) { data.append((const char*)p, n); }),
                  "");
        ASSERT_EQ(w.write_rows(rows.data(), 64), "");
        ASSERT_EQ(w.finish(), "");
        zel_pdf::jpeg_facts f;
        ASSERT_EQ(zel_pdf::inspect_jpeg((const unsigned char*)data.data(), data.size(), &f), "");
        EXPECT_EQ(f.quality, q);
    }
}

}  // namespace
