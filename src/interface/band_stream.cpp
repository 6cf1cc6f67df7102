// SPDX-License-Identifier: Apache-2.0
// The band API: a bitmap pushed in bands of rows and taken back row by row.
// Pushed rows wait in a ring just long enough for the engine to read them;
// taken rows are finished straight into the caller's band.
#include <cstdlib>
#include <cstring>

#include "interface/engine.h"
#include "interface/interface.h"
#include "pixels/pixels.h"

// Two cursors drive a stream: pushed counts the rows copied in, engine.next_row the rows finished.
// Row i sits in slot i % ring_rows, and pushed stays at most ring_rows ahead of the engine's first
// unread row, so no row is overwritten while it is still needed.
struct ZEL_STREAM {
    zel::engine engine;
    unsigned char* ring;  // ring_rows rows of row_bytes each
    uint64_t ring_rows;
    uint64_t row_bytes;
    int64_t height;
    int64_t pushed;
};

namespace zel {

int stream_plan(const BITMAPINFOHEADER* header, stream_size* size) {
    engine_size engine;
    engine_measure(header, &engine);
    const uint64_t height = image_rows(header);
    const uint64_t row_bytes = (uint64_t)(header->biBitCount / 8) * image_width(header);
    // The rows a finished row needs, plus room for a run of rows finished
    // together, so that a full ring always lets a row be taken.
    uint64_t rows = engine.lag + 1 + (uint64_t)detail_run;
    if (rows > height) rows = height;
    // Row positions are taken modulo the ring length, so it must not be zero even for a bitmap
    // without rows.
    if (rows == 0) rows = 1;
    uint64_t ring_bytes = 0;
    if (!checked_mul(rows, row_bytes, &ring_bytes) || ring_bytes > (uint64_t)PTRDIFF_MAX / 2) return 1;
    size->lag = engine.lag;
    size->rows = rows;
    size->row_bytes = row_bytes;
    size->bytes = sizeof(ZEL_STREAM) + ring_bytes + engine.bytes;
    return 0;
}

}  // namespace zel

using namespace zel;

namespace {

// Negating after the cast to unsigned gives the right size even for the most negative stride,
// where -stride would overflow.
uint64_t magnitude(ptrdiff_t stride) { return stride < 0 ? 0 - (uint64_t)stride : (uint64_t)stride; }

}  // namespace

extern "C" {

ZEL_API int ZEL_CALL ZEL_stream_open(const BITMAPINFOHEADER* header, ZEL_STREAM** stream) {
    if (!stream) return ZEL_STREAM_E_NULL;
    *stream = nullptr;
    if (!header) return ZEL_STREAM_E_NULL;
    if (validate_format(header, 1)) return ZEL_STREAM_E_FORMAT;
    stream_size size;
    if (stream_plan(header, &size)) return ZEL_STREAM_E_MEMORY;
    ZEL_STREAM* s = static_cast<ZEL_STREAM*>(alloc_block(sizeof(ZEL_STREAM)));
    if (!s) return ZEL_STREAM_E_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->ring = static_cast<unsigned char*>(alloc_block(size.rows * size.row_bytes));
    if (!s->ring) {
        std::free(s);
        return ZEL_STREAM_E_MEMORY;
    }
    // A failed engine_open holds no memory, so just the ring and the stream itself are released
    // here.
    if (engine_open(&s->engine, header, active_isa())) {
        std::free(s->ring);
        std::free(s);
        return ZEL_STREAM_E_MEMORY;
    }
    s->ring_rows = size.rows;
    s->row_bytes = size.row_bytes;
    s->height = (int64_t)image_rows(header);
    *stream = s;
    return ZEL_STREAM_OK;
}

ZEL_API int ZEL_CALL ZEL_stream_push(ZEL_STREAM* s, const void* rows, ptrdiff_t stride, uint32_t count,
                                     uint32_t* accepted) {
    if (accepted) *accepted = 0;
    if (!s || !accepted || (count && !rows)) return ZEL_STREAM_E_NULL;
    if (count && magnitude(stride) < s->row_bytes) return ZEL_STREAM_E_ROW_SIZE;
    // A batch reaching past the last row is refused whole, before any row is copied.
    if ((int64_t)count > s->height - s->pushed) return ZEL_STREAM_E_TOO_MANY;
    // With 10 ring rows, 12 rows pushed and row 5 the first unread, 7 rows are held and 3 fit. A
    // push of 5 then copies 3 into slots 2, 3 and 4 and returns ZEL_STREAM_TAKE_ROWS; the caller
    // offers the other 2 again after taking rows.
    const int64_t held = s->pushed - engine_first_unread(&s->engine);
    const int64_t room = (int64_t)s->ring_rows - held;
    const int64_t n = (int64_t)count < room ? (int64_t)count : room;
    const unsigned char* row = static_cast<const unsigned char*>(rows);
    for (int64_t k = 0; k < n; ++k, row += stride) {
        unsigned char* slot = s->ring + (uint64_t)(s->pushed % (int64_t)s->ring_rows) * s->row_bytes;
        std::memcpy(slot, row, (size_t)s->row_bytes);
        ++s->pushed;
    }
    *accepted = (uint32_t)n;
    return n < (int64_t)count ? ZEL_STREAM_TAKE_ROWS : ZEL_STREAM_OK;
}

ZEL_API int ZEL_CALL ZEL_stream_take(ZEL_STREAM* s, void* rows, ptrdiff_t stride, uint32_t capacity,
                                     uint32_t* taken) {
    if (taken) *taken = 0;
    if (!s || !taken) return ZEL_STREAM_E_NULL;
    // Tested before capacity and rows, so a finished stream answers ZEL_STREAM_FINISHED even when
    // called without a buffer.
    if (s->engine.next_row >= s->height) return ZEL_STREAM_FINISHED;
    if (capacity == 0) return ZEL_STREAM_E_NO_ROOM;
    if (!rows) return ZEL_STREAM_E_NULL;
    if (magnitude(stride) < s->row_bytes) return ZEL_STREAM_E_ROW_SIZE;
    row_source source = {};
    source.ring = s->ring;
    source.ring_rows = s->ring_rows;
    source.ring_stride = s->row_bytes;
    // The band starts at next_row: when that is 40, row 42 lands at rows + 2 * stride.
    row_target target = {static_cast<unsigned char*>(rows), (int64_t)stride, s->engine.next_row};
    const int64_t made = engine_run(&s->engine, source, s->pushed, target, capacity);
    *taken = (uint32_t)made;
    // The call that finishes the last row already returns ZEL_STREAM_FINISHED, so taken can be
    // above 0 with that code.
    if (s->engine.next_row >= s->height) return ZEL_STREAM_FINISHED;
    return made < (int64_t)capacity ? ZEL_STREAM_PUSH_ROWS : ZEL_STREAM_OK;
}

ZEL_API int ZEL_CALL ZEL_stream_close(ZEL_STREAM* s) {
    if (!s) return ZEL_STREAM_OK;
    // Read before the stream is freed. An unfinished stream is released just the same; the code
    // merely tells the caller that rows were left.
    const bool finished = s->engine.next_row >= s->height;
    engine_close(&s->engine);
    std::free(s->ring);
    std::free(s);
    return finished ? ZEL_STREAM_OK : ZEL_STREAM_E_UNFINISHED;
}

}  // extern "C"
