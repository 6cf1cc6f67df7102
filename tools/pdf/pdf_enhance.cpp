// SPDX-License-Identifier: Apache-2.0
// The document is read by qpdf and written by its QPDFWriter with every
// stream copied as it was (no recompression, no decoding) except the images
// chosen for enhancement. Those get a stream data provider: the writer asks
// for an image's new data when it reaches the image, and the provider then
// decodes, enhances and encodes that image alone, so memory holds one image
// at a time (and the writer holds the encoded result until it knows its
// length). An image whose rewriting fails half-way cannot be taken back from
// the writer; the document is then written once more with that image left
// as it was.
#include "pdf_enhance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include "memory_size.h"
#include "pdf_images.h"
#include "pdf_pixels.h"

namespace zel_pdf {

namespace {

std::string size_text(const image_plan& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height);
}

std::string sampling_text(const jpeg_facts& f) {
    std::string s;
    for (size_t i = 0; i < f.sampling.size(); ++i)
        s += (i ? "," : "") + std::to_string(f.sampling[i].h) + "x" + std::to_string(f.sampling[i].v);
    return s;
}

// A Pipeline that hands what it is given to lossless_rows.
class rows_pipeline : public Pipeline {
public:
    explicit rows_pipeline(lossless_rows* rows) : Pipeline("zel-pdf rows", nullptr), rows_(rows) {}
    void write(unsigned char const* data, size_t len) override {
        if (!failure.empty()) return;
        failure = rows_->add(data, len);
    }
    void finish() override {}
    std::string failure;

private:
    lossless_rows* rows_;
};

class image_provider : public QPDFObjectHandle::StreamDataProvider {
public:
    explicit image_provider(const pdf_options& options) : options_(options) {}

    void add(image_plan* plan) { plans_[plan->og] = plan; }

    void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override {
        auto it = plans_.find(og);
        if (it == plans_.end()) {
            pipeline->finish();
            return;
        }
        image_plan* p = it->second;
        std::string reason;
        try {
            QPDFObjectHandle image = p->source;
            if (p->action == image_action::jpeg) {
                uint64_t limit = (uint64_t)p->width * p->height * p->components * 2 + (1u << 20);
                std::string jpeg = jpeg_bytes(image, *p, limit);
                reason = rewrite_jpeg(jpeg, p->quality, options_.lenient, &buffers_,
                                      [&](const unsigned char* d, size_t n) { pipeline->write(d, n); });
            } else {
                row_deflater flate([&](const unsigned char* d, size_t n) { pipeline->write(d, n); });
                std::string deflate_failure;
                lossless_rows rows(p->width, p->height, p->components, &buffers_,
                                   [&](const unsigned char* d, size_t n) {
                                       if (deflate_failure.empty()) deflate_failure = flate.add(d, n);
                                   });
                reason = rows.open();
                if (reason.empty()) {
                    rows_pipeline decoded(&rows);
                    bool filtered = false;
                    bool ok = image.pipeStreamData(&decoded, &filtered, 0, qpdf_dl_specialized, true, false);
                    if (!decoded.failure.empty())
                        reason = decoded.failure;
                    else if (!ok || (!filtered && !p->prefix_filters.isNull() && p->prefix_filters.getArrayNItems()))
                        reason = "its data cannot be decoded";
                    else
                        reason = rows.finish();
                }
                if (reason.empty()) reason = deflate_failure;
                if (reason.empty()) reason = flate.finish();
                if (reason.empty()) {
                    pipeline->finish();
                    if (rows.extra_bytes())
                        extra_[og] = rows.extra_bytes();
                    return;
                }
            }
        } catch (std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty()) {
            p->failed = true;
            p->reason = reason;
        }
        try {
            pipeline->finish();
        } catch (std::exception&) {
        }
    }

    const std::map<QPDFObjGen, uint64_t>& extra() const { return extra_; }

private:
    const pdf_options& options_;
    std::map<QPDFObjGen, image_plan*> plans_;
    pixel_buffers buffers_;
    std::map<QPDFObjGen, uint64_t> extra_;
};

// qpdf's warnings, one line each.
void collect_warnings(QPDF& pdf, const std::string& name, std::vector<std::string>* lines) {
    constexpr size_t kMaxWarnings = 20;
    std::vector<QPDFExc> warnings = pdf.getWarnings();
    size_t count = 0;
    for (QPDFExc const& w : warnings) {
        if (++count > kMaxWarnings) {
            lines->push_back("zel-pdf: " + name + ": qpdf: " + std::to_string(warnings.size() - kMaxWarnings) +
                             " more warnings");
            break;
        }
        std::string text = w.what();
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        // qpdf names the file itself; the line says it once.
        if (text.compare(0, name.size(), name) == 0) text = text.substr(name.size());
        while (!text.empty() && (text[0] == ':' || text[0] == ' ')) text.erase(0, 1);
        lines->push_back("zel-pdf: " + name + ": qpdf: " + text);
    }
}

// Where the result goes.
struct destination {
    FILE* file = nullptr;        // a file, or
    std::string* memory = nullptr;  // memory
};

// One attempt at the whole document: `excluded` images are left as they are.
// Returns "" on success, else the error; *failed receives images whose
// rewriting failed half-way.
std::string write_once(const pdf_options& options, const std::string& name, const std::string* bytes,
                       const destination& dest, const std::map<QPDFObjGen, std::string>& excluded,
                       bool final_pass, std::map<QPDFObjGen, std::string>* failed, pdf_report* report) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        if (bytes)
            pdf.processMemoryFile(name.c_str(), bytes->data(), bytes->size());
        else
            pdf.processFile(name.c_str());
    } catch (QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) return "needs a password to open; refused";
        std::string text = e.getMessageDetail();
        return "not a PDF that can be read (" + (text.empty() ? std::string(e.what()) : text) + ")";
    }

    std::vector<image_use> uses;
    std::set<QPDFObjGen> masks;
    std::vector<std::string> notes;
    find_images(pdf, &uses, &masks, &notes);
    std::vector<image_plan> plans;
    plans.reserve(uses.size());
    image_provider* provider = new image_provider(options);
    std::shared_ptr<QPDFObjectHandle::StreamDataProvider> holder(provider);
    for (image_use& u : uses) {
        plans.push_back(plan_image(u.image, options, masks));
        image_plan& p = plans.back();
        p.page = u.page;
        auto gone = excluded.find(p.og);
        if (gone != excluded.end()) {
            p.action = image_action::leave;
            p.failed = true;
            p.reason = gone->second;
        }
        if (p.action == image_action::leave) continue;
        provider->add(&p);
        // The image as it was, sharing its data: the image itself now takes
        // its data from the provider.
        p.source = u.image.copyStream();
        if (p.action == image_action::jpeg) {
            QPDFObjectHandle parms = QPDFObjectHandle::newNull();
            u.image.replaceStreamData(holder, QPDFObjectHandle::newName("/DCTDecode"), parms);
        } else {
            QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
            parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
            parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(p.components));
            parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(p.width));
            u.image.replaceStreamData(holder, QPDFObjectHandle::newName("/FlateDecode"), parms);
        }
        // The new data goes out as the provider gives it.
        u.image.setFilterOnWrite(false);
    }
    // The document's metadata stream is copied as it is, like every stream.
    QPDFObjectHandle metadata = pdf.getRoot().getKey("/Metadata");
    if (metadata.isStream()) metadata.setFilterOnWrite(false);

    try {
        QPDFWriter writer(pdf);
        if (dest.file)
            writer.setOutputFile(name.c_str(), dest.file, false);
        else
            writer.setOutputMemory();
        writer.setCompressStreams(false);
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setPreserveEncryption(true);
        writer.write();
        if (dest.memory) {
            std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
            dest.memory->assign(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
        }
    } catch (std::exception& e) {
        return std::string("cannot be written: ") + e.what();
    }

    for (const image_plan& p : plans)
        if (p.failed && !excluded.count(p.og)) (*failed)[p.og] = p.reason;
    if (!failed->empty() && !final_pass) return std::string();

    // The report, once the document is final.
    report->lines.clear();
    collect_warnings(pdf, name, &report->lines);
    for (const std::string& n : notes) report->lines.push_back("zel-pdf: " + name + ": " + n);
    report->images = (unsigned)plans.size();
    report->enhanced = 0;
    // Lines in the order of the pages, and of the objects within a page.
    std::vector<size_t> order(plans.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (plans[a].page != plans[b].page) return plans[a].page < plans[b].page;
        return plans[a].og < plans[b].og;
    });
    for (size_t i : order) {
        const image_plan& p = plans[i];
        bool done = p.action != image_action::leave && !p.failed;
        if (done) ++report->enhanced;
        std::string what;
        if (done && p.action == image_action::jpeg)
            what = "enhanced, JPEG quality " + std::to_string(p.quality) + (options.quality ? "" : " (its own)") +
                   ", sampling " + sampling_text(p.jpeg);
        else if (done)
            what = "enhanced, written losslessly (Flate, PNG predictors)";
        else if (p.failed)
            what = "left as it was: " + p.reason;
        else
            what = "left as it is: " + p.reason;
        auto extra = provider->extra().find(p.og);
        if (done && extra != provider->extra().end())
            what += "; " + std::to_string(extra->second) + " bytes after the last row dropped";
        std::string line = "zel-pdf: " + name + ": page " + std::to_string(p.page) + ", object " +
                           std::to_string(p.og.getObj()) + " " + std::to_string(p.og.getGen()) + ", " +
                           size_text(p) + " " + p.color_space + " " + p.filters + ": " + what;
        if (uses[i].uses > 1) line += " (used " + std::to_string(uses[i].uses) + " times)";
        // An image that could not be rewritten is worth a line without -v.
        if (options.verbose || p.failed) report->lines.push_back(line);
    }
    return std::string();
}

std::string run(const pdf_options& options, const std::string& name, const std::string* bytes,
                const destination& dest, pdf_report* report, const std::function<bool()>& rewind) {
    std::map<QPDFObjGen, std::string> excluded, failed;
    std::string reason = write_once(options, name, bytes, dest, excluded, false, &failed, report);
    if (!reason.empty() || failed.empty()) return reason;
    // Some image failed half-way: once more, without it.
    if (!rewind()) return "cannot be rewritten";
    excluded = failed;
    failed.clear();
    reason = write_once(options, name, bytes, dest, excluded, true, &failed, report);
    if (reason.empty() && !failed.empty()) reason = "an image failed that had not failed before";
    return reason;
}

}  // namespace

int enhance_pdf_file(const pdf_options& options, const std::string& input, const std::string& output,
                     pdf_report* report) {
    report->lines.clear();
    report->error.clear();
    FILE* readable = std::fopen(input.c_str(), "rb");
    if (!readable) {
        report->error = input + ": cannot be read (" + std::strerror(errno) + ")";
        return 1;
    }
    std::fclose(readable);
    std::string dir = ".", base = output;
    size_t slash = output.rfind('/');
    if (slash != std::string::npos) {
        dir = output.substr(0, slash ? slash : 1);
        base = output.substr(slash + 1);
    }
    std::string temp = dir + "/." + base + ".zel-pdf-XXXXXX";
    std::vector<char> path(temp.begin(), temp.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());
    if (fd < 0) {
        report->error = output + ": cannot be written (" + std::strerror(errno) + ")";
        return 1;
    }
    temp = path.data();
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        report->error = output + ": cannot be written (" + std::strerror(errno) + ")";
        return 1;
    }
    destination dest;
    dest.file = file;
    auto rewind_file = [&]() { return std::fflush(file) == 0 && ftruncate(fileno(file), 0) == 0 && std::fseek(file, 0, SEEK_SET) == 0; };
    std::string reason;
    try {
        reason = run(options, input, nullptr, dest, report, rewind_file);
    } catch (std::bad_alloc&) {
        reason = "out of memory";
    } catch (std::exception& e) {
        reason = e.what();
    }
    bool closed = std::fclose(file) == 0;
    if (reason.empty() && !closed) reason = std::string("cannot be written (") + std::strerror(errno) + ")";
    if (!reason.empty()) {
        unlink(temp.c_str());
        report->error = input + ": " + reason;
        return 1;
    }
    // The output gets the permissions a new file gets, as if written directly.
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        report->error = output + ": cannot be written (" + std::strerror(errno) + ")";
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}

int enhance_pdf_memory(const pdf_options& options, const std::string& name, const std::string& input,
                       std::string* output, pdf_report* report) {
    report->lines.clear();
    report->error.clear();
    destination dest;
    dest.memory = output;
    std::string reason;
    try {
        reason = run(options, name, &input, dest, report, [&]() {
            output->clear();
            return true;
        });
    } catch (std::bad_alloc&) {
        reason = "out of memory";
    } catch (std::exception& e) {
        reason = e.what();
    }
    if (!reason.empty()) {
        output->clear();
        report->error = name + ": " + reason;
        return 1;
    }
    return 0;
}

bool parse_memory_size(const std::string& text, uint64_t* bytes) {
    if (text == "unlimited") {
        *bytes = 0;
        return true;
    }
    return zel_tool::parse_memory_size(text.c_str(), bytes);
}

}  // namespace zel_pdf
