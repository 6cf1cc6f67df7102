# SPDX-License-Identifier: Apache-2.0
"""Pillow images, zel.query and zel.Stream against the C library."""
import numpy as np
import pytest
from PIL import Image

import reference
import zel


def random_array(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


@pytest.mark.parametrize("size", [(1, 1), (29, 17), (64, 48), (1004, 9)])
@pytest.mark.parametrize("mode,channels", [("RGB", 3), ("RGBA", 4)])
def test_colour_images_are_enhanced_as_rgb_arrays(mode, channels, size):
    width, height = size
    pixels = random_array((height, width, channels), seed=width)
    image = Image.fromarray(pixels, mode)
    result = zel.enhance_image(image)
    assert result is not image and result.mode == mode and result.size == image.size
    np.testing.assert_array_equal(np.asarray(result), reference.enhance(pixels, "RGB"))
    np.testing.assert_array_equal(np.asarray(image), pixels)


@pytest.mark.parametrize("size", [(1, 1), (67, 5), (300, 200), (1200, 40)])
def test_gray_images_are_enhanced_through_their_luminance(size):
    width, height = size
    gray = random_array((height, width), seed=height)
    result = zel.enhance_image(Image.fromarray(gray, "L"))
    assert result.mode == "L" and result.size == size
    np.testing.assert_array_equal(np.asarray(result), reference.enhance_gray(gray))


@pytest.mark.parametrize("mode", ["P", "CMYK", "LA", "I", "F", "1", "YCbCr", "I;16"])
def test_other_modes_are_refused_with_the_conversion_to_make(mode):
    with pytest.raises(ValueError, match=r'convert\("RGB"\)'):
        zel.enhance_image(Image.new(mode, (4, 3)))


@pytest.mark.parametrize("value", [np.zeros((3, 4, 3), np.uint8), "photo.png", None])
def test_enhance_image_wants_a_pillow_image(value):
    with pytest.raises(TypeError, match="zel.enhance"):
        zel.enhance_image(value)


# (width, height): reduced when the longer side exceeds 1000 pixels, to a longer side of 1000 (or a
# shorter side of 3).
PLANS = [
    (1000, 1000, False, 1000, 1000),
    (1, 1, False, 1, 1),
    (0, 0, False, 0, 0),
    (1001, 20, True, 1000, 19),
    (3000, 2000, True, 1000, 666),
    (4960, 7016, True, 706, 1000),
    (9000, 4, True, 6750, 3),
]


@pytest.mark.parametrize("width,height,reduced,work_width,work_height", PLANS)
def test_query_tells_the_working_size(width, height, reduced, work_width, work_height):
    plan = zel.query(width, height)
    assert (plan.width, plan.height) == (width, height)
    assert (plan.reduced, plan.work_width, plan.work_height) == (reduced, work_width, work_height)
    assert plan.kernels in ("scalar", "sse2", "avx2", "avx512", "neon")
    assert plan.stream_rows >= plan.stream_lag and plan.stream_bytes > 0


@pytest.mark.parametrize("width,height", [(-1, 5), (5, -1), (2**31, 5), (5, 2**31)])
def test_query_refuses_sizes_out_of_range(width, height):
    with pytest.raises(ValueError, match="between 0 and 2147483647"):
        zel.query(width, height)


def run_stream(stream, image, band_rows, view=lambda rows: rows):
    """Pushes `image` in bands of band_rows rows and collects every finished row."""
    finished = []
    for first in range(0, image.shape[0], band_rows):
        band = view(image[first:first + band_rows])
        done = 0
        while done < len(band):
            done += stream.push(band[done:])
            finished.extend(stream)
    finished.extend(stream)
    return np.concatenate(finished) if finished else np.zeros((0,) + image.shape[1:], np.uint8)


@pytest.mark.parametrize("band_rows", [1, 5, 64, 5000])
@pytest.mark.parametrize("order", ["RGB", "BGR"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("height,width", [(1, 1), (40, 37), (1300, 61)])
def test_stream_gives_the_whole_image_result_whatever_the_bands(height, width, channels, order, band_rows):
    image = random_array((height, width, channels), seed=band_rows + height)
    with zel.Stream(width, height, channels, order=order) as stream:
        result = run_stream(stream, image, band_rows)
        assert stream.finished and stream.taken == height
    np.testing.assert_array_equal(result, reference.enhance(image, order))


@pytest.mark.parametrize("view", [lambda rows: rows[:, ::-1], lambda rows: rows[..., ::-1].copy()[..., ::-1],
                                  lambda rows: np.asfortranarray(rows)],
                         ids=["columns reversed", "channels reversed", "column-major"])
def test_stream_takes_rows_of_any_layout(view):
    image = random_array((50, 23, 4), seed=9)
    expected = reference.enhance(np.ascontiguousarray(view(image)), "RGB")
    with zel.Stream(23, 50, 4) as stream:
        np.testing.assert_array_equal(run_stream(stream, image, 7, view), expected)


def test_stream_holds_a_few_rows_and_says_so_when_full():
    width, height = 4960, 300
    plan = zel.query(width, height)
    image = random_array((height, width, 3), seed=1)
    with zel.Stream(width, height) as stream:
        accepted = stream.push(image)
        assert 0 < accepted < height
        assert accepted <= plan.stream_rows
        taken = stream.take()
        assert len(taken) >= 1
        np.testing.assert_array_equal(taken, reference.enhance(image, "RGB")[: len(taken)])


STREAM_MISTAKES = [
    ("rows of another width", lambda s: s.push(np.zeros((2, 9, 3), np.uint8)), ValueError, "(n, 8, 3)"),
    ("rows of another channel count", lambda s: s.push(np.zeros((2, 8, 4), np.uint8)), ValueError, "(n, 8, 3)"),
    ("more rows than the image", lambda s: s.push(np.zeros((7, 8, 3), np.uint8)), ValueError, "6 rows left"),
    ("float rows", lambda s: s.push(np.zeros((2, 8, 3))), TypeError, "uint8"),
    ("a gray row", lambda s: s.push(np.zeros((8, 3), np.uint8)), ValueError, "H x W x 3"),
]


@pytest.mark.parametrize("call,error,hint", [m[1:] for m in STREAM_MISTAKES], ids=[m[0] for m in STREAM_MISTAKES])
def test_stream_mistakes_raise_and_change_nothing(call, error, hint):
    image = random_array((6, 8, 3), seed=2)
    with zel.Stream(8, 6) as stream:
        with pytest.raises(error, match=hint.replace("(", r"\(").replace(")", r"\)")):
            call(stream)
        assert stream.pushed == 0
        np.testing.assert_array_equal(run_stream(stream, image, 6), reference.enhance(image, "RGB"))


@pytest.mark.parametrize("make,hint", [
    (lambda: zel.Stream(8, 6, 2), "channels must be 3 or 4"),
    (lambda: zel.Stream(8, 6, order="RGBA"), '"BGR"'),
    (lambda: zel.Stream(-8, 6), "between 0 and"),
    (lambda: zel.Stream(8, 2**31), "between 0 and"),
], ids=["two channels", "unknown order", "negative width", "too tall"])
def test_stream_refuses_a_bad_description(make, hint):
    with pytest.raises(ValueError, match=hint):
        make()


def test_closed_stream_refuses_rows():
    stream = zel.Stream(8, 6)
    stream.close()
    with pytest.raises(ValueError, match="closed"):
        stream.push(np.zeros((1, 8, 3), np.uint8))
