# SPDX-License-Identifier: Apache-2.0
"""zel.enhance gives the C library's bytes for every order, channel count and memory layout."""
import threading

import numpy as np
import pytest

import reference
import zel


def random_image(height, width, channels, seed):
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), dtype=np.uint8)


# Sizes: awkward widths (rows of 3 bytes a pixel rarely fill a multiple of 4), one row, one column,
# and sizes over 1000 pixels, which take the reduced path.
SIZES = [(1, 1), (3, 1), (1, 7), (17, 13), (9, 64), (31, 67), (64, 60), (5, 1003), (1201, 997)]


@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("height,width", SIZES)
def test_new_array_is_the_library_result(height, width, channels, order):
    image = random_image(height, width, channels, seed=height * 1000 + width)
    before = image.copy()
    result = zel.enhance(image, order=order)
    assert result.shape == image.shape and result.dtype == np.uint8
    np.testing.assert_array_equal(result, reference.enhance(image, order))
    np.testing.assert_array_equal(image, before)  # the input is only read
    if channels == 4:
        np.testing.assert_array_equal(result[..., 3], image[..., 3])


# Views of one base image that lay the same pixels out differently in memory. Each is enhanced and
# compared with the library's result on a plain copy of the view.
LAYOUTS = {
    "contiguous": lambda base: base,
    "rows bottom-up (negative row stride)": lambda base: base[::-1],
    "columns reversed (negative pixel stride)": lambda base: base[:, ::-1],
    "channels reversed": lambda base: base[..., ::-1],
    "slice of a wider image": lambda base: base[2:-3, 3:-2],
    "every other row and column": lambda base: base[::2, ::2],
    "transposed": lambda base: base.transpose(1, 0, 2),
    "column-major": lambda base: np.asfortranarray(base),
    "rows padded to 4 bytes": lambda base: np.pad(base.reshape(base.shape[0], -1),
                                                  ((0, 0), (0, -base.shape[1] * base.shape[2] % 4)))
                                             [:, : base.shape[1] * base.shape[2]]
                                             .reshape(base.shape),
    "read-only": lambda base: np.lib.stride_tricks.as_strided(base, writeable=False),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("height,width", [(23, 29), (40, 60), (1010, 31)])
def test_every_layout_gives_the_same_bytes(layout, order, channels, height, width):
    view = LAYOUTS[layout](random_image(height, width, channels, seed=width + channels))
    expected = reference.enhance(np.ascontiguousarray(view), order)
    np.testing.assert_array_equal(zel.enhance(view, order=order), expected)


@pytest.mark.parametrize("layout", [name for name in LAYOUTS if name != "read-only"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("height,width", [(23, 29), (40, 60), (1010, 31)])
def test_in_place_in_every_layout(layout, channels, height, width):
    base = random_image(height, width, channels, seed=height + width)
    view = LAYOUTS[layout](base)
    expected = reference.enhance(np.ascontiguousarray(view), "RGB")
    assert zel.enhance(view, out=view) is view
    np.testing.assert_array_equal(view, expected)


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("out_layout", ["contiguous", "rows bottom-up (negative row stride)",
                                        "channels reversed", "transposed"])
def test_into_a_separate_output_of_any_layout(channels, out_layout):
    image = random_image(35, 33, channels, seed=7)
    storage = np.zeros_like(image.transpose(1, 0, 2) if out_layout == "transposed" else image)
    out = LAYOUTS[out_layout](storage)
    assert zel.enhance(image, out=out) is out
    np.testing.assert_array_equal(out, reference.enhance(image, "RGB"))


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("shift", [(1, 0), (-2, 0), (0, 1), (0, -2), (2, 2)])
def test_output_overlapping_the_input_sees_the_input_as_it_was(channels, shift):
    # The output is the input moved by some rows or columns inside one buffer: each output row
    # lands on input rows that have not been read yet.
    height, width = 30, 41
    buffer = random_image(height + 4, width + 4, channels, seed=11)
    source = buffer[2:2 + height, 2:2 + width]
    target = buffer[2 + shift[0]:2 + shift[0] + height, 2 + shift[1]:2 + shift[1] + width]
    expected = reference.enhance(source.copy(), "RGB")
    zel.enhance(source, out=target)
    np.testing.assert_array_equal(target, expected)


@pytest.mark.parametrize("shape", [(0, 5, 3), (5, 0, 4), (0, 0, 3)])
def test_empty_images_give_empty_results(shape):
    image = np.zeros(shape, np.uint8)
    result = zel.enhance(image)
    assert result is not None and result.shape == shape


RECTS = [
    (0, 0, 40, 32),     # the whole image
    (5, 7, 21, 19),
    (4, 3, 24, 30),     # rows of 60 and 80 bytes: no padding, rows handed over as they are
    (39, 31, 40, 32),   # the last pixel
    (0, 12, 40, 13),    # one row
    (17, 0, 18, 32),    # one column
    (10, 10, 10, 20),   # empty
]


@pytest.mark.parametrize("out_rows", [None, "top-down", "bottom-up"])
@pytest.mark.parametrize("rows", ["top-down", "bottom-up"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("rect", RECTS)
def test_rectangle_is_the_library_rectangle(rect, channels, rows, out_rows):
    # A bottom-up image into a bottom-up output is a bottom-up bitmap for the library, whose rectangle
    # counts rows from the bottom.
    image = random_image(32, 40, channels, seed=3)
    view = image if rows == "top-down" else image[::-1]
    expected = reference.enhance_rect(np.ascontiguousarray(view), rect, "BGR")
    left, top, right, bottom = rect
    out = None
    if out_rows:
        out = np.zeros((bottom - top, right - left, channels), np.uint8)
        out = out if out_rows == "top-down" else out[::-1]
    result = zel.enhance(view, order="BGR", rect=rect, out=out)
    np.testing.assert_array_equal(result, expected)


def test_rectangle_of_a_reduced_image_written_over_its_source():
    image = random_image(1100, 1203, 3, seed=5)
    left, top, right, bottom = 100, 50, 1150, 1090
    expected = reference.enhance_rect(image, (left, top, right, bottom), "RGB")
    region = image[top:bottom, left:right]
    zel.enhance(image, rect=(left, top, right, bottom), out=region)
    np.testing.assert_array_equal(region, expected)


def test_threads_enhance_at_once_and_each_gets_its_own_result():
    images = [random_image(300 + 7 * k, 200 + 13 * k, 3 + k % 2, seed=k) for k in range(8)]
    results = [None] * len(images)

    def work(k):
        results[k] = zel.enhance(images[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for image, result in zip(images, results):
        np.testing.assert_array_equal(result, reference.enhance(image, "RGB"))


# Wrong arguments: the exception type, and words of the message that tell what to pass instead.
GOOD = np.zeros((4, 5, 3), np.uint8)
MISTAKES = [
    ("float pixels", lambda: zel.enhance(GOOD.astype(np.float32)), TypeError, "uint8"),
    ("16-bit pixels", lambda: zel.enhance(GOOD.astype(np.uint16)), TypeError, "uint8"),
    ("signed bytes", lambda: zel.enhance(GOOD.astype(np.int8)), TypeError, "uint8"),
    ("booleans", lambda: zel.enhance(GOOD.astype(bool)), TypeError, "uint8"),
    ("a list", lambda: zel.enhance(GOOD.tolist()), TypeError, "numpy.asarray"),
    ("a gray array", lambda: zel.enhance(GOOD[..., 0]), ValueError, "H x W x 3 or H x W x 4"),
    ("two channels", lambda: zel.enhance(GOOD[..., :2]), ValueError, "H x W x 3 or H x W x 4"),
    ("five channels", lambda: zel.enhance(np.zeros((4, 5, 5), np.uint8)), ValueError, "H x W x 3"),
    ("four dimensions", lambda: zel.enhance(GOOD[None]), ValueError, "H x W x 3"),
    ("lower-case order", lambda: zel.enhance(GOOD, order="rgb"), ValueError, '"RGB"'),
    ("order with alpha", lambda: zel.enhance(GOOD, order="RGBA"), ValueError, '"BGR"'),
    ("out of another shape", lambda: zel.enhance(GOOD, out=np.zeros((5, 4, 3), np.uint8)), ValueError,
     "(4, 5, 3)"),
    ("out of another type", lambda: zel.enhance(GOOD, out=np.zeros((4, 5, 3), np.int16)), TypeError, "uint8"),
    ("read-only out", lambda: zel.enhance(GOOD, out=_read_only(GOOD)), ValueError, "writable"),
    ("broadcast out", lambda: zel.enhance(GOOD, out=np.broadcast_to(np.zeros(3, np.uint8), (4, 5, 3))),
     ValueError, "read-only"),
    ("rect past the edge", lambda: zel.enhance(GOOD, rect=(0, 0, 6, 4)), ValueError, "0 <= left <= right"),
    ("rect upside down", lambda: zel.enhance(GOOD, rect=(0, 3, 5, 1)), ValueError, "top <= bottom"),
    ("negative rect", lambda: zel.enhance(GOOD, rect=(-1, 0, 2, 2)), ValueError, "inside"),
    ("rect of three", lambda: zel.enhance(GOOD, rect=(0, 0, 2)), TypeError, "(left, top, right, bottom)"),
    ("rect beyond 64 bits", lambda: zel.enhance(GOOD, rect=(0, 0, 2**70, 2)), ValueError, "between 0 and"),
    ("rect of floats", lambda: zel.enhance(GOOD, rect=(0.0, 0, 2, 2)), TypeError, "ints"),
    ("positional order", lambda: zel.enhance(GOOD, "RGB"), TypeError, "positional"),
]


def _read_only(array):
    copy = array.copy()
    copy.flags.writeable = False
    return copy


@pytest.mark.parametrize("call,error,hint", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_mistakes_raise_with_a_message_that_says_what_to_pass(call, error, hint):
    with pytest.raises(error) as raised:
        call()
    assert hint in str(raised.value)


def test_out_whose_elements_share_memory_is_refused():
    # Two pixels of one output at one address would make the result depend on the order of writes.
    row = np.zeros((1, 5, 3), np.uint8)
    out = np.lib.stride_tricks.as_strided(row, shape=(4, 5, 3), strides=(0, 3, 1))
    with pytest.raises(ValueError, match="share memory"):
        zel.enhance(GOOD, out=out)
