// SPDX-License-Identifier: Apache-2.0
// The extension module zel._zel: numpy arrays in, checked at the door, and
// handed to enhance_view.cpp with the interpreter lock released. The public
// names, their docstrings and Pillow support live in zel/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "enhance_file.h"
#include "image_files.h"
#include "image_view.h"
#include "zel.h"

namespace py = pybind11;
using namespace zel_python;

namespace {

// Turns Python calls into calls of the C library and of the file layer, with numpy arrays carrying
// the pixels. A whole-image call checks its arguments, describes input and output as strided views
// and hands both to a helper that drops the interpreter lock around the native work and raises any
// failure afterwards. The stream class wraps the band API instead, keeping its own row counters
// and, for 4 channels, the alpha bytes between push and take. File-to-file enhancement is a third
// path, whose run failures come back in a dictionary. Python objects are touched only while the
// lock is held.
std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape(i));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string type_name(const py::handle& h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// `what` is "array" or "out"; `gray`: a 2-D H x W array instead of H x W x 3 or 4.
py::array checked_array(const py::object& obj, const char* what, bool gray) {
    const std::string shape = gray ? "H x W" : "H x W x 3 or H x W x 4";
    // Nothing is converted here. A list or an array of another type is refused rather than copied,
    // because a silent copy of an output array would take the result and leave the caller's own
    // array unchanged.
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + " must be a numpy array of uint8, shape " + shape + ", not " +
                             type_name(obj) + ": pass numpy.asarray(value, dtype=numpy.uint8)");
    // The borrowed reference shares the caller's array, so writes made through it later land in
    // the caller's memory.
    py::array a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = a.dtype();
    // Kind 'u' with an item size of 1 is uint8 alone: bool has kind 'b', int8 has kind 'i' and
    // uint16 has an item size of 2.
    if (dt.kind() != 'u' || dt.itemsize() != 1)
        throw py::type_error(std::string(what) + " must hold uint8 values, not " + std::string(py::str(dt.attr("name"))) +
                             ": convert it first, for example numpy.clip(a, 0, 255).astype(numpy.uint8)");
    const bool shape_ok = gray ? a.ndim() == 2 : (a.ndim() == 3 && (a.shape(2) == 3 || a.shape(2) == 4));
    if (!shape_ok)
        throw py::value_error(std::string(what) + " has shape " + shape_text(a) + ": pass an array of shape " +
                              shape + (gray ? "" : " (height, width, channels)"));
    return a;
}

// Describes the array's memory without copying it. The strides are in bytes and may be negative or
// wider than the packed size, so slices and flipped views work: a[:, :, :3] of a packed 4-channel
// image gives channels 3, pixel 4 and channel 1. The view holds a bare pointer and no reference,
// so the array must outlive it.
image_view view_of(py::array& a, bool gray, bool writable) {
    image_view v;
    // mutable_data raises for a read-only array, so inputs go through data() and the const_cast,
    // which lets read-only arrays be enhanced. A view made with writable false must therefore
    // never be written through.
    v.data = writable ? static_cast<unsigned char*>(a.mutable_data())
                      : static_cast<unsigned char*>(const_cast<void*>(a.data()));
    v.height = a.shape(0);
    v.width = a.shape(1);
    // A gray array has no third dimension to ask for. One channel with a stride of 1 lets the same
    // view type describe it.
    v.channels = gray ? 1 : a.shape(2);
    v.row = a.strides(0);
    v.pixel = a.strides(1);
    v.channel = gray ? 1 : a.strides(2);
    return v;
}

// An output must not have two elements at one address: the result would
// depend on the order of the writes.
bool elements_apart(const image_view& v) {
    if (v.height == 0 || v.width == 0 || v.channels == 0) return true;  // no element at all
    // The sign of a stride only sets the direction of travel, so magnitudes are enough to test for
    // overlap.
    std::array<std::array<int64_t, 2>, 3> dims = {{{v.height, v.row < 0 ? -v.row : v.row},
                                                    {v.width, v.pixel < 0 ? -v.pixel : v.pixel},
                                                    {v.channels, v.channel < 0 ? -v.channel : v.channel}}};
    // Sorting by stride puts the innermost dimension first, whatever the memory order of the axes,
    // so a transposed view is judged by the same loop.
    std::sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
    int64_t reach = 1;  // bytes spanned by the dimensions with smaller strides
    for (const auto& d : dims) {
        // A dimension of length 1 never takes a step, so its stride says nothing about overlap and
        // may hold any value.
        if (d[0] <= 1) continue;
        // Each step must clear everything the smaller strides span. For a packed 4 x 5 x 3 array
        // the strides are 1, 3 and 15: reach grows from 1 to 3 to 15 and each stride just meets
        // it. A broadcast dimension has stride 0, which is below the starting reach of 1, and
        // fails.
        if (d[1] < reach) return false;
        reach = d[1] * d[0];
    }
    return true;
}

channel_order order_of(const std::string& order) {
    if (order == "RGB") return channel_order::rgb;
    if (order == "BGR") return channel_order::bgr;
    throw py::value_error("order must be \"RGB\" (Pillow, imageio) or \"BGR\" (OpenCV), not \"" + order + "\"");
}

// Returns either a new array of the given shape or the caller's own array after checking it. A new
// array is not filled with zeros, so its contents mean nothing until the native call succeeds.
py::array output_for(const py::object& out, const std::vector<py::ssize_t>& shape, bool gray) {
    if (out.is_none()) return py::array(py::dtype::of<uint8_t>(), shape);
    py::array o = checked_array(out, "out", gray);
    bool same = (size_t)o.ndim() == shape.size();
    // The loop also stops at the first mismatch, and a differing number of dimensions keeps it
    // from starting, so o.shape is not asked for an axis that does not exist.
    for (size_t i = 0; same && i < shape.size(); ++i) same = o.shape((py::ssize_t)i) == shape[i];
    if (!same) {
        std::string want = "(";
        for (size_t i = 0; i < shape.size(); ++i) want += (i ? ", " : "") + std::to_string(shape[i]);
        throw py::value_error("out has shape " + shape_text(o) + " but the result has shape " + want +
                              "): pass an array of that shape, or out=None for a new one");
    }
    // Checked before any writable view is made, so the caller gets this message instead of the one
    // mutable_data would raise.
    if (!o.writeable()) throw py::value_error("out is read-only: pass a writable array, or out=None");
    py::array probe = o;
    if (!elements_apart(view_of(probe, gray, false)))
        throw py::value_error("out has elements that share memory (a broadcast or overlapping view): "
                              "pass an array whose elements are distinct, or out=None");
    return o;
}

// `call` returns null on success or a text saying what failed. It runs without the interpreter
// lock, so it must not touch any Python object; everything it needs travels through `args` as
// plain C++ data. The inner block ends before the result is examined, so the lock is held again
// when the exception is raised.
void run(const char* (*call)(void*), void* args) {
    const char* failed;
    {
        py::gil_scoped_release release;
        failed = call(args);
    }
    if (failed) throw py::value_error(std::string("zel could not enhance the image: ") + failed);
}

py::array enhance(const py::object& array, const std::string& order, const py::object& out,
                  const py::object& rect) {
    const channel_order ord = order_of(order);
    py::array in = checked_array(array, "array", false);
    const py::ssize_t height = in.shape(0), width = in.shape(1), channels = in.shape(2);
    RECT r = {0, 0, 0, 0};
    const bool has_rect = !rect.is_none();
    if (has_rect) {
        py::tuple t;
        try {
            // The conversion takes any iterable, so a list works as well as a tuple. A value that
            // cannot be iterated raises a Python error, which is replaced by a message that names
            // the expected form.
            t = py::tuple(rect);
        } catch (const py::error_already_set&) {
            throw py::type_error("rect must be a tuple (left, top, right, bottom) of ints");
        }
        if (t.size() != 4) throw py::type_error("rect must be a tuple (left, top, right, bottom) of ints");
        long long v[4];
        for (int i = 0; i < 4; ++i) {
            // Only Python ints pass. A float such as 10.0 is refused here rather than truncated.
            if (!py::isinstance<py::int_>(t[i]))
                throw py::type_error("rect must be a tuple (left, top, right, bottom) of ints");
            try {
                // Python ints have no upper limit. One that does not fit 64 bits cannot lie inside
                // an image either, so it is reported as a range error.
                v[i] = t[i].cast<long long>();
            } catch (const py::cast_error&) {
                throw py::value_error("rect values must lie between 0 and the image's width or height");
            }
        }
        // Equal edges pass, so an empty rectangle is allowed. Both ordering tests are needed along
        // with the bounds: with left >= 0, left <= right and right <= width, left needs no upper
        // test of its own.
        if (v[0] < 0 || v[1] < 0 || v[0] > v[2] || v[1] > v[3] || v[2] > width || v[3] > height)
            throw py::value_error("rect (" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " +
                                  std::to_string(v[2]) + ", " + std::to_string(v[3]) +
                                  ") does not lie inside the " + std::to_string(width) + " x " +
                                  std::to_string(height) +
                                  " image: pass 0 <= left <= right <= width, 0 <= top <= bottom <= height");
        r = {(int32_t)v[0], (int32_t)v[1], (int32_t)v[2], (int32_t)v[3]};
    }
    // The result is as large as the rectangle, rows first: rect (10, 20, 110, 70) on a 3-channel
    // image gives the shape (50, 100, 3).
    const std::vector<py::ssize_t> shape = has_rect
        ? std::vector<py::ssize_t>{r.bottom - r.top, r.right - r.left, channels}
        : std::vector<py::ssize_t>{height, width, channels};
    py::array o = output_for(out, shape, false);
    // A lambda without captures converts to the plain function pointer that run takes, so the
    // arguments are bundled in a local struct. `in` and `o` stay in scope until run returns and
    // keep the viewed memory alive.
    struct call_args {
        image_view in, out;
        RECT rect;
        bool has_rect;
        channel_order order;
    } args{view_of(in, false, false), view_of(o, false, true), r, has_rect, ord};
    run([](void* p) -> const char* {
            auto* a = static_cast<call_args*>(p);
            return a->has_rect ? enhance_rect_view(a->in, a->rect, a->out, a->order)
                               : enhance_view(a->in, a->out, a->order);
        }, &args);
    return o;
}

// Follows the same steps as enhance for 2-D arrays, with no channel order and no rectangle.
py::array enhance_gray(const py::object& array, const py::object& out) {
    py::array in = checked_array(array, "array", true);
    py::array o = output_for(out, {in.shape(0), in.shape(1)}, true);
    struct call_args {
        image_view in, out;
    } args{view_of(in, true, false), view_of(o, true, true)};
    run([](void* p) -> const char* {
            auto* a = static_cast<call_args*>(p);
            return enhance_gray_view(a->in, a->out);
        }, &args);
    return o;
}

py::tuple query(long long width, long long height) {
    // The range is tested before the header is built because its width and height fields are
    // 32-bit signed integers.
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX)
        throw py::value_error("width and height must lie between 0 and 2147483647, not " + std::to_string(width) +
                              " x " + std::to_string(height));
    const bitmap_header block = header_for(width, height, 3, channel_order::rgb);
    ZEL_PLAN plan;
    // A refused header leaves the plan unwritten, so its fields may be read only after this test.
    if (!ZEL_query(&block.header, &plan))
        throw py::value_error("the library refuses a " + std::to_string(width) + " x " + std::to_string(height) +
                              " bitmap");
    // The tuple carries no names, so the order of its nine values is a contract with the Python
    // caller: reordering or inserting one silently shifts the rest.
    return py::make_tuple(plan.width, plan.height, plan.work_width, plan.work_height, plan.reduced != 0,
                          std::string(ZEL_kernels_name(plan.kernels)), plan.stream_lag, plan.stream_rows,
                          plan.stream_bytes);
}

// The band API: rows pushed in picture order, finished rows taken back. The
// alpha bytes of 4-channel rows wait in a queue between push and take, since
// the library writes that byte as 0; the queue holds no more rows than the
// stream itself does.
class stream {
public:
    // The checks come before the open, and nothing that can throw follows a successful one. This
    // matters because the destructor does not run for an object whose constructor threw, so a
    // stream opened by then would leak.
    stream(long long width, long long height, int channels, const std::string& order)
        : order_(order_of(order)), width_(width), height_(height), channels_(channels) {
        if (channels != 3 && channels != 4) throw py::value_error("channels must be 3 or 4, not " + std::to_string(channels));
        if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX)
            throw py::value_error("width and height must lie between 0 and 2147483647");
        const bitmap_header block = header_for(width, height, channels, order_);
        const int status = ZEL_stream_open(&block.header, &stream_);
        // Memory failure is told apart from a refused header so that Python sees MemoryError
        // rather than ValueError.
        if (status == ZEL_STREAM_E_MEMORY) throw std::bad_alloc();
        if (status != ZEL_STREAM_OK)
            throw py::value_error("the library refuses a " + std::to_string(width) + " x " + std::to_string(height) +
                                  " bitmap");
    }
    // Works after close() as well, since that leaves a null pointer, which the library ignores.
    ~stream() { ZEL_stream_close(stream_); }

    // Returns how many rows the stream took, which can be fewer than were given when it is full.
    // The caller then takes finished rows and pushes the remainder again, starting at the returned
    // index.
    long long push(const py::object& rows) {
        py::array a = checked_array(rows, "rows", false);
        open_or_raise();
        if (a.shape(1) != width_ || a.shape(2) != channels_)
            throw py::value_error("rows has shape " + shape_text(a) + ": pass rows of shape (n, " +
                                  std::to_string(width_) + ", " + std::to_string(channels_) + ")");
        const long long n = std::min<long long>(a.shape(0), height_ - pushed_);
        // The whole batch is refused when it holds too many rows, before any of them reaches the
        // library, so the counters stay as they were.
        if (a.shape(0) > height_ - pushed_)
            throw py::value_error(std::to_string(a.shape(0)) + " rows pushed but the image has " +
                                  std::to_string(height_ - pushed_) + " rows left");
        // Rows of zero width hold no bytes, so they are only counted here, and take() hands them
        // back from the counters without calling the library.
        if (n == 0 || width_ == 0) {
            pushed_ += n;
            return n;
        }
        image_view v = view_of(a, false, false);
        const int64_t bytes = row_bytes(width_, channels_);
        uint32_t accepted = 0;
        int status;
        {
            py::gil_scoped_release release;
            // Rows can go to the library directly when their pixels are packed and the row stride
            // is at least a row long in either direction. For 100 pixels of 3 channels that means
            // a stride of 300 or more, or -300 or less. With a single row the stride is never used
            // to step, so the row length is passed in its place.
            if (v.pixel == channels_ && v.channel == 1 && (n == 1 || v.row >= bytes || v.row <= -bytes)) {
                status = ZEL_stream_push(stream_, v.data, n == 1 ? (ptrdiff_t)bytes : v.row, (uint32_t)n, &accepted);
            } else {
                // Other layouts, such as reversed channels or every second column, are gathered
                // into one packed row at a time.
                std::vector<unsigned char> row((size_t)bytes);
                status = ZEL_STREAM_OK;
                // A full stream returns a positive status, which ends the loop. The refused row
                // adds 0 to accepted, so the count covers exactly the rows taken in.
                for (long long y = 0; y < n && status == ZEL_STREAM_OK; ++y) {
                    for (int64_t x = 0; x < width_; ++x)
                        for (int64_t c = 0; c < channels_; ++c)
                            row[(size_t)(x * channels_ + c)] = v.data[y * v.row + x * v.pixel + c * v.channel];
                    uint32_t one = 0;
                    status = ZEL_stream_push(stream_, row.data(), (ptrdiff_t)bytes, 1, &one);
                    accepted += one;
                }
            }
            // Only accepted rows are queued. Refused rows will be pushed again, and queueing them
            // now would store their alpha twice and shift that of all later rows. The bytes are
            // read from the caller's array, so this serves both branches above.
            if (channels_ == 4)
                for (uint32_t y = 0; y < accepted; ++y)
                    for (int64_t x = 0; x < width_; ++x)
                        alpha_.push_back(v.data[y * v.row + x * v.pixel + 3 * v.channel]);
        }
        // Only negative values are errors. A full stream is a normal outcome, which the caller
        // sees from the returned count.
        if (status < 0) throw py::value_error("the library refused the rows");
        pushed_ += accepted;
        return accepted;
    }

    // Returns the finished rows as a new array, which has zero rows when none is ready.
    py::array take() {
        open_or_raise();
        // Rows pushed but not yet taken are an upper bound on what can be finished, so one buffer
        // of this size is enough for a single library call. The library holds back the rows still
        // within its lag.
        const long long waiting = width_ == 0 ? std::min(pushed_, height_) - taken_ : pushed_ - taken_;
        py::array out(py::dtype::of<uint8_t>(), std::vector<py::ssize_t>{waiting, width_, channels_});
        if (waiting == 0) return out;
        if (width_ == 0) {
            taken_ += waiting;
            return out;
        }
        unsigned char* data = static_cast<unsigned char*>(out.mutable_data());
        const int64_t bytes = row_bytes(width_, channels_);
        uint32_t got = 0;
        int status;
        {
            py::gil_scoped_release release;
            status = ZEL_stream_take(stream_, data, (ptrdiff_t)bytes, (uint32_t)waiting, &got);
            if (channels_ == 4)
                for (uint32_t y = 0; y < got; ++y)
                    for (int64_t x = 0; x < width_; ++x) {
                        // The queue was filled row by row and left to right, and is emptied in the
                        // same order, so each byte returns to its own pixel.
                        data[y * bytes + 4 * x + 3] = alpha_.front();
                        alpha_.pop_front();
                    }
        }
        if (status < 0 && status != ZEL_STREAM_E_NO_ROOM) throw py::value_error("the library refused to hand back rows");
        taken_ += got;
        if ((long long)got == waiting) return out;
        // With 100 rows pushed, 40 taken and a lag of 8, waiting is 60 but only 52 rows are
        // finished. The copy of those 52 lets the larger buffer be freed, where a plain slice
        // would keep it alive.
        return py::array(out[py::slice(0, got, 1)]).attr("copy")();
    }

    // Closing early is not an error: the library's status about untaken rows is dropped. A second
    // call passes null and does nothing, while push and take raise from then on.
    void close() {
        ZEL_stream_close(stream_);
        stream_ = nullptr;
        closed_ = true;
    }

    long long width() const { return width_; }
    long long height() const { return height_; }
    int channels() const { return channels_; }
    long long pushed() const { return pushed_; }
    long long taken() const { return taken_; }
    bool closed() const { return closed_; }

private:
    void open_or_raise() const {
        if (closed_) throw py::value_error("the stream is closed: open a new zel.Stream");
    }

    ZEL_STREAM* stream_ = nullptr;
    channel_order order_;
    long long width_, height_;
    int channels_;
    // After each successful call 0 <= taken_ <= pushed_ <= height_ holds. Both count rows from the
    // top of the picture.
    long long pushed_ = 0, taken_ = 0;
    bool closed_ = false;
    // Holds one byte for every pixel pushed but not taken, so its size is (pushed_ - taken_) *
    // width_ for 4 channels: at width 100 with 30 rows pushed and 10 taken, 2000 bytes. It stays
    // empty for 3 channels.
    std::deque<unsigned char> alpha_;
};

// One file into another through the file layer that zel-enhance runs, with
// the interpreter lock released. Arguments the tool would refuse on its
// command line raise ValueError here; a failure of the run itself comes back
// in the dictionary ("failure": "input_file", "output_file" or "picture",
// "errno", "error": the tool's one line), which zel/__init__.py turns into
// an exception.
py::dict enhance_file(const std::string& src, const std::string& dst, int quality, int level,
                      const py::object& rect, const std::string& api, bool lenient, unsigned long long max_pixels,
                      unsigned long long max_memory, const py::object& as_format, const py::object& compare) {
    using namespace zel_tool;
    enhance_options o;
    // -1: each format's default (JPEG 92; HEIC, AVIF and WebP their own).
    if (quality != -1 && (quality < 1 || quality > 100))
        throw py::value_error("quality must be from 1 to 100, not " + std::to_string(quality));
    if (level < -1 || level > 9) throw py::value_error("level must be from 0 to 9 (or None), not " + std::to_string(level));
    // Both quality fields are set together. With -1 neither is touched, so the defaults of the
    // options struct remain.
    if (quality != -1) {
        o.jpeg_quality = quality;
        o.quality = quality;
    }
    o.png_level = level;
    if (api == "stream") o.entry = entry_point::stream;
    else if (api == "alloc") o.entry = entry_point::alloc;
    else if (api == "ex") o.entry = entry_point::ex;
    else if (api == "ex2") o.entry = entry_point::ex2;
    else throw py::value_error("unknown api '" + api + "' (use \"stream\", \"alloc\", \"ex\" or \"ex2\")");
    if (!rect.is_none()) {
        const auto values = rect.cast<std::array<long long, 4>>();
        // Only the 32-bit range can be tested here, since the picture's size is not known until
        // the file has been read.
        for (long long v : values)
            if (v < INT32_MIN || v > INT32_MAX) throw py::value_error("rect holds a value beyond 32 bits");
        o.rect = RECT{(int32_t)values[0], (int32_t)values[1], (int32_t)values[2], (int32_t)values[3]};
        o.has_rect = true;
        // Must follow the choice of entry above, because whether a rectangle is allowed depends on
        // it.
        if (o.entry != entry_point::stream && o.entry != entry_point::ex2)
            throw py::value_error("rect works only with api=\"stream\" or \"ex2\"");
    }
    if (!as_format.is_none()) {
        const std::string name = as_format.cast<std::string>();
        if (!parse_format(name, &o.format))
            throw py::value_error("unknown pixel format '" + name + "' (see zel-enhance --help for the names)");
        o.has_format = true;
    }
    if (!compare.is_none()) o.compare = compare.cast<std::string>();
    o.lenient = lenient;
    o.max_pixels = max_pixels;
    o.max_memory = max_memory;
    // The output names are checked before the run starts, so a wrong extension is reported without
    // any work on the picture. An empty path is skipped.
    const std::string* outputs[] = {&dst, &o.compare};
    for (const std::string* path : outputs) {
        if (path->empty()) continue;
        const file_kind kind = kind_from_extension(*path);
        if (kind == file_kind::unknown)
            throw py::value_error(*path + ": unknown output format (use .bmp, .png, .jpg or .jpeg)");
        if (!kind_supported(kind))
            throw py::value_error(*path + ": " + kind_name(kind) + " support was not built into this zel");
    }
    if (!o.compare.empty() && o.compare == dst) throw py::value_error("compare needs a file other than dst");

    enhance_report report;
    int status = 0;
    {
        // The options, paths and report are plain C++ objects, so the run needs no interpreter
        // lock. The dictionary is built only after this block has taken the lock back.
        py::gil_scoped_release release;
        status = zel_tool::enhance_file(o, src, dst, &report);
    }
    py::dict result;
    const char* failure = "none";
    switch (report.failure) {
        case failure_kind::none: break;
        case failure_kind::input_file: failure = "input_file"; break;
        case failure_kind::output_file: failure = "output_file"; break;
        case failure_kind::picture: failure = "picture"; break;
    }
    // The same keys are filled in on success and on failure, so the Python side can read them
    // without testing for their presence.
    result["ok"] = status == 0;
    result["failure"] = failure;
    result["errno"] = report.system_error;
    result["error"] = report.error;
    py::list notes;
    for (const std::string& n : report.notes) notes.append(py::str(n));
    result["notes"] = notes;
    result["input_format"] = report.input_format;
    result["output_format"] = report.output_format;
    result["width"] = report.width;
    result["height"] = report.height;
    result["out_width"] = report.out_width;
    result["out_height"] = report.out_height;
    result["reduced"] = report.reduced;
    result["work_width"] = report.work_width;
    result["work_height"] = report.work_height;
    result["memory"] = report.memory_bytes;
    return result;
}

}  // namespace

#ifdef ZEL_PYTHON_PDF
// Declared outside the unnamed namespace, since a function declared inside it could not be defined
// in another source file.
void add_pdf_functions(py::module_& m);  // pdf_binding.cpp
#endif

// The bindings give no default values, so the Python caller must supply every argument, including
// None for an absent out or rect.
PYBIND11_MODULE(_zel, m) {
    m.doc() = "The compiled part of zel; use the names of the zel package.";
    m.def("enhance", &enhance, py::arg("array"), py::arg("order"), py::arg("out"), py::arg("rect"));
    m.def("enhance_gray", &enhance_gray, py::arg("array"), py::arg("out"));
    m.def("query", &query, py::arg("width"), py::arg("height"));
    m.def("enhance_file", &enhance_file, py::arg("src"), py::arg("dst"), py::arg("quality"), py::arg("level"),
          py::arg("rect"), py::arg("api"), py::arg("lenient"), py::arg("max_pixels"), py::arg("max_memory"),
          py::arg("as_format"), py::arg("compare"));
    m.attr("DEFAULT_MAX_PIXELS") = (unsigned long long)zel_tool::kDefaultMaxPixels;
    m.attr("DEFAULT_MAX_MEMORY") = (unsigned long long)zel_tool::kDefaultMaxMemory;
    m.attr("VERSION") = py::make_tuple(ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH);
#ifdef ZEL_PYTHON_PDF
    add_pdf_functions(m);
#endif
    // The Python object owns the C++ stream, so dropping the last reference to an unclosed one
    // runs the destructor and releases the library's memory.
    py::class_<stream>(m, "Stream")
        .def(py::init<long long, long long, int, const std::string&>(), py::arg("width"), py::arg("height"),
             py::arg("channels"), py::arg("order"))
        .def("push", &stream::push, py::arg("rows"))
        .def("take", &stream::take)
        .def("close", &stream::close)
        .def_property_readonly("width", &stream::width)
        .def_property_readonly("height", &stream::height)
        .def_property_readonly("channels", &stream::channels)
        .def_property_readonly("pushed", &stream::pushed)
        .def_property_readonly("taken", &stream::taken)
        .def_property_readonly("closed", &stream::closed);
}
