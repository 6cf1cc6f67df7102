// SPDX-License-Identifier: Apache-2.0
#include "tools/tool_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#if defined(ZEL_TEST_PNG)
#include <png.h>
#endif
#if defined(ZEL_TEST_JPEG)
#include <csetjmp>

#include <jpeglib.h>
#endif

// Runs the built command-line tool as a child process and hands a test its exit status, output
// and, on request, peak memory, and makes and decodes the image files that such runs read and
// write. Each run and each refusal check works in its own scratch folder, which goes when the
// object does. Pixels are compared in one form, top row first with R, G, B bytes: BMP parsing and
// the PNG and JPEG decoders lead to it, and bitmap_of leads back from it. The run and BMP helpers
// report trouble as test failures and still return, so a caller goes on with a default or partial
// result; the PNG and JPEG decoders return false instead.
extern char** environ;

namespace tool_test {

namespace fs = std::filesystem;

namespace {

// Built from single bytes, so neither the host's byte order nor the pointer's alignment matters.
// The casts come before the shifts because p[3] << 24 as an int could reach the sign bit. The
// caller must have four bytes at p.
uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

std::string slurp(const std::string& path) {
    std::vector<unsigned char> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The child's output goes to files rather than pipes, so it cannot block on a full pipe while this
// function only polls for its end. The files are read before `io` goes out of scope and removes
// them.
run_result run_tool(const std::vector<std::string>& args, bool measured) {
    scratch_dir io;
    std::string out_path = io.path("stdout"), err_path = io.path("stderr"), peak_path = io.path("peak");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Measured: under /usr/bin/time, whose own small process starts the
    // tool, so that the peak is the tool's alone (a child spawned from the
    // test program would carry the test program's peak across its exec).
    std::vector<std::string> all;
    // With -o the report goes to its own file and stays out of the tool's standard error, which
    // tests compare.
    if (measured) all = {"/usr/bin/time", "-f", "%M", "-o", peak_path};
    all.push_back(ZEL_ENHANCE_PATH);
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    run_result result;
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned)
    // below. The program path is used as it stands, with no search of PATH.
    int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << ZEL_ENHANCE_PATH << ": " << std::strerror(spawned);
        return result;
    }
    // A run that does not finish is stopped and reported with its arguments,
    // rather than left to the test runner's timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    for (;;) {
        // With WNOHANG the result is 0 while the child still runs, and control goes on to the
        // deadline check. An interrupted call is simply tried again.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return result;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, so that the killed child is reaped and `status` is filled in for
            // the exit code below.
            waitpid(pid, &status, 0);
            std::string line;
            for (const std::string& a : args) line += " " + a;
            ADD_FAILURE() << "zel-enhance" << line << " did not finish within 120 s";
            break;
        }
        usleep(1000);
    }
    // Death by a signal becomes 128 plus its number, as in a shell: SIGSEGV (11) gives 139, so a
    // crash cannot pass for the status 1 of a refusal.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    if (measured) {
        // "%M", or "Command exited with non-zero status N" before it.
        const std::string peak = slurp(peak_path);
        // The figure is on the last line. For "Command exited with non-zero status 1\n5120\n",
        // `last` is the final 0, `start` the newline before 5120, and parsing begins one character
        // later. For "5120\n" alone no earlier newline is found and parsing begins at 0.
        const size_t last = peak.find_last_not_of("\n");
        const size_t start = last == std::string::npos ? 0 : peak.find_last_of('\n', last);
        result.peak_kib = std::strtoull(peak.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
    }
    return result;
}

// A last line without its newline is not counted: "a\nb" gives 1.
size_t line_count(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "zel-tool-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `root` is
    // taken from it only afterwards.
    if (!mkdtemp(&pattern[0])) ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    root = pattern;
}

scratch_dir::~scratch_dir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    // The iterator gives names in no set order, so a comparison with more than one expected name
    // has to sort them first.
    for (const fs::directory_entry& e : fs::directory_iterator(root))
        names.push_back(e.path().filename().string());
    return names;
}

// A file that cannot be opened gives an empty vector and no test failure; callers have to look at
// the size.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    // ASSERT_TRUE only leaves this function; the calling test runs on with the failure recorded.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::vector<unsigned char> bmp_bytes(const std::vector<unsigned char>& header_block,
                                     const std::vector<unsigned char>& bits, uint32_t gap) {
    std::vector<unsigned char> file(14, 0);
    file[0] = 'B';
    file[1] = 'M';
    // With a 40-byte header block and no gap the bits start at 14 + 40 = 54. Bytes 2 to 5 hold the
    // file size and bytes 10 to 13 this offset.
    uint32_t offset = (uint32_t)(14 + header_block.size() + gap);
    put32(&file[2], offset + (uint32_t)bits.size());
    put32(&file[10], offset);
    file.insert(file.end(), header_block.begin(), header_block.end());
    // The filler is not zero, so a reader that ignores the offset and takes the bits straight
    // after the header gets visibly wrong pixels.
    file.insert(file.end(), gap, 0xEE);
    file.insert(file.end(), bits.begin(), bits.end());
    return file;
}

std::vector<unsigned char> bmp_bytes(const zt::bitmap& b) { return bmp_bytes(b.header, b.bits); }

zt::bitmap read_bmp(const std::string& path, bmp_extras* extras) {
    std::vector<unsigned char> file = read_file(path);
    zt::bitmap b;
    bmp_extras x;
    // 54 bytes are the file header and the shortest info header, which covers the fixed fields
    // read below.
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') {
        ADD_FAILURE() << path << " is not a BMP file";
        return b;
    }
    x.info_size = le32(&file[14]);
    bool v5 = x.info_size == 124;
    EXPECT_TRUE(x.info_size == 40 || v5) << path << ": info header of " << x.info_size << " bytes";
    if (v5 && file.size() < 14 + 124) {
        ADD_FAILURE() << path << ": V5 header cut off";
        return b;
    }
    uint32_t offset = le32(&file[10]);
    uint32_t compression = le32(&file[30]);
    uint16_t bit_count = (uint16_t)(file[28] | file[29] << 8);
    bool masks = compression == BI_BITFIELDS;
    // A V5 header starts with the same 40 bytes and has its colour masks right behind them, where
    // a 40-byte header's masks also stand. One copy of 40 or 52 bytes therefore serves both forms,
    // once biSize is rewritten to 40.
    b.header.assign(file.begin() + 14, file.begin() + 14 + 40 + (masks ? 12 : 0));
    put32(b.header.data(), 40);
    // `at` is where the next part should begin. It moves past the headers, the table and the
    // profile, and must end up equal to the offset in the file header. In a V5 file the masks lie
    // inside the 124 bytes.
    size_t at = 14 + (v5 ? 124 : b.header.size());
    if (bit_count == 8 && file.size() >= at + 1024) {
        x.table.assign(file.begin() + (long)at, file.begin() + (long)at + 1024);
        at += 1024;
    }
    if (v5) {
        x.alpha_mask = le32(&file[14 + 52]);
        x.colour_space = le32(&file[14 + 56]);
        if (x.colour_space == 0x4D424544) {  // 'MBED'
            // The profile's offset counts from the start of the info header, so the 14 bytes of
            // the file header are added.
            size_t from = 14 + (size_t)le32(&file[14 + 112]), size = le32(&file[14 + 116]);
            EXPECT_EQ(from, at) << path << ": the profile follows the headers";
            if (from + size <= file.size()) x.icc.assign(file.begin() + (long)from,
                                                         file.begin() + (long)(from + size));
            // The bits are expected at the next multiple of 4 after a profile: an end at 595 gives
            // 596.
            at = (from + size + 3) / 4 * 4;
        }
    }
    EXPECT_EQ(offset, at) << path;
    const BITMAPINFOHEADER* h = b.hdr();
    // A negative height means top-down rows. Widening before the negation keeps the lowest int32_t
    // value from overflowing.
    int64_t rows = h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight;
    uint64_t size = zt::stride_of(h->biBitCount, h->biWidth) * (uint64_t)rows;
    EXPECT_EQ(file.size(), offset + size) << path;
    EXPECT_EQ(le32(&file[2]), file.size()) << path;
    if (file.size() >= offset + size)
        b.bits.assign(file.begin() + offset, file.begin() + (long)(offset + size));
    if (extras) *extras = x;
    return b;
}

picture picture_of(const zt::bitmap& b) {
    const BITMAPINFOHEADER* h = b.hdr();
    picture p;
    p.width = (uint32_t)h->biWidth;
    p.height = (uint32_t)(h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight);
    p.rgb.assign((size_t)p.width * p.height * 3, 0);
    uint64_t stride = zt::stride_of(h->biBitCount, h->biWidth);
    int bytes = h->biBitCount / 8;
    for (uint32_t y = 0; y < p.height; ++y) {
        // Bottom-up bitmaps store the last picture row first, so picture row 0 is stored row
        // height - 1.
        uint32_t stored = h->biHeight < 0 ? y : p.height - 1 - y;
        const unsigned char* row = b.bits.data() + stored * stride;
        for (uint32_t x = 0; x < p.width; ++x) {
            const unsigned char* px = row + (size_t)x * bytes;
            unsigned char* rgb = &p.rgb[((size_t)y * p.width + x) * 3];
            if (h->biCompression == BI_BITFIELDS) {
                uint32_t word = le32(px);
                for (int c = 0; c < 3; ++c) {
                    uint32_t mask = le32(b.header.data() + 40 + 4 * c);
                    // A zero mask has no set bit for the search below to stop at; the channel
                    // keeps its initial 0.
                    if (mask == 0) continue;
                    // Finds the lowest run of set bits: mask 0xF800 gives shift 11 and width 5.
                    int shift = 0, width = 0;
                    while (!(mask >> shift & 1u)) ++shift;
                    while (shift + width < 32 && (mask >> (shift + width) & 1u)) ++width;
                    // Shifting a 32-bit value by 32 is undefined, so a full-width mask gets its
                    // own case.
                    uint32_t field = (word >> shift) & (width == 32 ? ~0u : (1u << width) - 1);
                    // Scales the field to 8 bits by shifting alone: a 10-bit 1023 becomes 255, a
                    // 5-bit 31 becomes 248.
                    rgb[c] = (unsigned char)(width >= 8 ? field >> (width - 8)
                                                        : field << (8 - width));
                }
            } else if (h->biBitCount == 24 && h->biCompression == ZEL_COMPRESSION_RGB) {
                // This compression value marks 24-bit pixels stored as R, G, B; the branch below
                // swaps the usual B, G, R and ignores the fourth byte of 32-bit pixels.
                rgb[0] = px[0], rgb[1] = px[1], rgb[2] = px[2];
            } else {
                rgb[0] = px[2], rgb[1] = px[1], rgb[2] = px[0];
            }
        }
    }
    return p;
}

picture read_picture(const std::string& path) { return picture_of(read_bmp(path)); }

bool decode_png_file(const std::string& path, picture* out) {
#if defined(ZEL_TEST_PNG)
    png_image image;
    // libpng's simplified interface requires a zeroed structure with its version set before
    // reading begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set after the header is read and before the size is computed, since PNG_IMAGE_SIZE depends
    // on the format. The row stride of 0 passed below means rows without padding.
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
#else
    (void)path, (void)out;
    return false;
#endif
}

#if defined(ZEL_TEST_JPEG)
namespace {
// `manager` has to stay the first member: libjpeg hands back a pointer to it, which jump_back
// casts to the whole structure.
struct jpeg_jump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
// libjpeg's own error_exit ends the process, and a replacement must not return, so this one jumps
// back into decode_jpeg_file.
void jump_back(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<jpeg_jump*>(cinfo->err)->jump, 1); }
}  // namespace
#endif

bool decode_jpeg_file(const std::string& path, picture* out) {
#if defined(ZEL_TEST_JPEG)
    std::vector<unsigned char> data = read_file(path);
    jpeg_decompress_struct cinfo;
    jpeg_jump failure;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jump_back;
    // An error in the decoding calls below arrives here as a second, nonzero return. `out` may by
    // then hold a size and some of the rows.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header sets the default output colour space, so the choice must come after it and
    // before jpeg_start_decompress, which also fixes the output size.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->rgb.assign((size_t)out->width * out->height * 3, 0);
    // jpeg_read_scanlines advances output_scanline itself, which moves the row pointer and ends
    // the loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->rgb[(size_t)cinfo.output_scanline * out->width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
#else
    (void)path, (void)out;
    return false;
#endif
}

// The reverse of picture_of for 24-bit pixels: the same row flip, with R, G, B swapped back to B,
// G, R.
zt::bitmap bitmap_of(const picture& p, bool top_down) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, (int32_t)p.width,
                                   top_down ? -(int32_t)p.height : (int32_t)p.height,
                                   zt::pattern::flat);
    uint64_t stride = zt::stride_of(24, p.width);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint32_t stored = top_down ? y : p.height - 1 - y;
        for (uint32_t x = 0; x < p.width; ++x) {
            const unsigned char* rgb = &p.rgb[((size_t)y * p.width + x) * 3];
            unsigned char* px = &b.bits[stored * stride + (size_t)x * 3];
            px[0] = rgb[2], px[1] = rgb[1], px[2] = rgb[0];
        }
    }
    return b;
}

void expect_refused(const std::vector<unsigned char>& input, const std::string& input_name,
                    const std::vector<std::string>& options, const std::string& message,
                    const std::vector<std::string>& outputs) {
    // All outputs share this folder, so a file left by one run also fails the checks of the runs
    // after it.
    scratch_dir dir;
    write_file(dir.path(input_name), input);
    for (const std::string& out : outputs) {
        SCOPED_TRACE(out);
        std::vector<std::string> args = {dir.path(input_name), dir.path(out)};
        args.insert(args.end(), options.begin(), options.end());
        run_result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the tool's name and the input path.
        EXPECT_EQ(r.err.rfind("zel-enhance: " + dir.path(input_name) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        // run_tool keeps its captured output in a folder of its own, so only files from the tool
        // itself could show up here.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{input_name});
    }
}

}  // namespace tool_test
