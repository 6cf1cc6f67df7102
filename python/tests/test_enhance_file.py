# SPDX-License-Identifier: Apache-2.0
"""zel.enhance_file: zel-enhance's file layer from Python. Its outputs are compared with the tool's,
byte for byte, and its failures with the tool's one-line messages."""
import errno
import os
import subprocess
import threading

import numpy as np
import pytest
from PIL import Image, ImageCms

import zel


def picture(width, height, channels=3, seed=7):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), (x * 3 + y * 5) % 256][:channels]
                    + ([(x + y) % 256] if channels == 4 else []), axis=2)
    return np.clip(base + rng.integers(-15, 16, base.shape), 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, zel_enhance):
    """Small files of each format; the PNG and JPEG files carry EXIF data, a resolution and (but for the
    gray one) an sRGB profile; one PNG has alpha."""
    folder = tmp_path_factory.mktemp("inputs")
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    exif = Image.Exif()
    exif[0x010F] = "zel test camera"
    meta = dict(icc_profile=profile, exif=exif, dpi=(300, 300))
    Image.fromarray(picture(90, 61)).save(folder / "rgb.png", **meta)
    Image.fromarray(picture(64, 40, 4), "RGBA").save(folder / "rgba.png", **meta)
    Image.fromarray(picture(77, 50)[:, :, 1], "L").save(folder / "gray.png", exif=exif, dpi=(300, 300))
    Image.fromarray(picture(80, 52)).save(folder / "photo.jpg", quality=90, **meta)
    Image.fromarray(picture(1100, 30)).save(folder / "wide.jpg", quality=90, **meta)  # the reduced path
    Image.fromarray(picture(70, 45)).save(folder / "plain.bmp")
    # Phone and web photos: WebP through Pillow (lossy with the metadata, lossless with alpha), HEIC and
    # AVIF written by zel-enhance from the JPEG (their profile and EXIF carried over).
    Image.fromarray(picture(80, 52)).save(folder / "photo.webp", quality=80, **meta)
    Image.fromarray(picture(64, 40, 4), "RGBA").save(folder / "lossless.webp", lossless=True)
    for name in ("photo.heic", "photo.avif"):
        run = run_tool(zel_enhance, [folder / "photo.jpg", folder / name])
        assert run.returncode == 0, run.stderr
    return folder


def run_tool(zel_enhance, args):
    return subprocess.run([zel_enhance] + [str(a) for a in args], capture_output=True, text=True, timeout=120)


# (input, output, keywords of enhance_file, the same as zel-enhance options)
CASES = [
    ("rgb.png", "out.png", {}, []),
    ("rgb.png", "out.jpg", {"quality": 75}, ["--quality", "75"]),
    ("rgba.png", "out.png", {"level": 1}, ["--png-level", "1"]),
    ("rgba.png", "out.bmp", {}, []),
    ("gray.png", "out.png", {"level": 9}, ["--png-level", "9"]),
    ("photo.jpg", "out.jpg", {}, []),
    ("photo.jpg", "out.png", {"rect": (5, 4, 60, 40)}, ["--rect", "5,4,60,40"]),
    ("wide.jpg", "out.jpg", {"api": "ex"}, ["--api", "ex"]),
    ("plain.bmp", "out.bmp", {}, []),
    ("plain.bmp", "out.bmp", {"as_format": "bitfields565-topdown"}, ["--as", "bitfields565-topdown"]),
    ("plain.bmp", "out.jpg", {"api": "ex2", "rect": (0, 0, 30, 20)}, ["--api", "ex2", "--rect", "0,0,30,20"]),
    ("photo.heic", "out.jpg", {}, []),
    ("photo.avif", "out.png", {}, []),
    ("photo.webp", "out.webp", {}, []),
    ("lossless.webp", "out.webp", {}, []),
    ("rgb.png", "out.heic", {"quality": 60}, ["--quality", "60"]),
    ("rgba.png", "out.avif", {}, []),
    ("photo.jpg", "out.webp", {"quality": 75}, ["--quality", "75"]),
]


@pytest.mark.parametrize("source, target, keywords, options", CASES,
                         ids=["%s-%s-%s" % (c[0], c[1], "-".join(c[2]) or "defaults") for c in CASES])
def test_output_equals_zel_enhance_byte_for_byte(inputs, tmp_path, zel_enhance, source, target, keywords, options):
    ours, theirs = tmp_path / ("ours-" + target), tmp_path / ("theirs-" + target)
    report = zel.enhance_file(inputs / source, ours, **keywords)
    run = run_tool(zel_enhance, [inputs / source, theirs] + options)
    assert run.returncode == 0, run.stderr
    assert ours.read_bytes() == theirs.read_bytes()
    # The notes are the tool's lines about the file.
    assert list(report.notes) == [line.replace(str(theirs), str(ours)) for line in run.stderr.splitlines()]
    assert sorted(os.listdir(tmp_path)) == sorted([ours.name, theirs.name])  # no temporary file left


def test_report(inputs, tmp_path):
    report = zel.enhance_file(str(inputs / "wide.jpg"), str(tmp_path / "wide.png"))
    assert (report.input_format, report.output_format) == ("JPEG", "PNG")
    assert (report.width, report.height, report.out_width, report.out_height) == (1100, 30, 1100, 30)
    assert report.reduced and report.work_width < 1100
    assert 0 < report.memory < 64 << 20
    small = zel.enhance_file(inputs / "rgb.png", tmp_path / "part.bmp", rect=(10, 10, 50, 30))
    assert (small.out_width, small.out_height, small.reduced) == (40, 20, False)
    assert (small.work_width, small.work_height) == (40, 20)
    lost = zel.enhance_file(inputs / "rgba.png", tmp_path / "flat.jpg")
    assert any("alpha channel is not kept" in note for note in lost.notes)


def tool_message(zel_enhance, args):
    run = run_tool(zel_enhance, args)
    assert run.returncode == 1
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zel-enhance: ")
    return lines[0][len("zel-enhance: "):]


def test_refused_pictures_raise_picture_error_with_the_tools_line(inputs, tmp_path, zel_enhance):
    broken = tmp_path / "broken.png"
    broken.write_bytes((inputs / "rgb.png").read_bytes()[:200])
    broken_heic = tmp_path / "broken.heic"
    broken_heic.write_bytes((inputs / "photo.heic").read_bytes()[:300])
    broken_webp = tmp_path / "broken.webp"
    broken_webp.write_bytes((inputs / "photo.webp").read_bytes()[:100])
    cases = [
        (broken, {}, []),
        (broken_heic, {}, []),
        (broken_webp, {}, []),
        (inputs / "photo.avif", {"max_pixels": 1000}, ["--max-pixels", "1000"]),
        (inputs / "rgb.png", {"max_pixels": 1000}, ["--max-pixels", "1000"]),
        (inputs / "wide.jpg", {"max_memory": "1M"}, ["--max-memory", "1M"]),
        (inputs / "rgb.png", {"rect": (0, 0, 500, 5)}, ["--rect", "0,0,500,5"]),
    ]
    for source, keywords, options in cases:
        target = tmp_path / "out.png"
        with pytest.raises(zel.PictureError) as caught:
            zel.enhance_file(source, target, **keywords)
        assert isinstance(caught.value, ValueError)
        assert str(caught.value) == tool_message(zel_enhance, [source, target] + options)
        assert not target.exists()
    assert "see --max-memory" in str(pytest.raises(zel.PictureError, zel.enhance_file, inputs / "wide.jpg",
                                                   tmp_path / "x.png", max_memory=1 << 20).value)


def test_file_errors_raise_os_errors(inputs, tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        zel.enhance_file(tmp_path / "missing.png", tmp_path / "out.png")
    assert caught.value.errno == errno.ENOENT and caught.value.filename == str(tmp_path / "missing.png")
    with pytest.raises(FileNotFoundError) as caught:
        zel.enhance_file(inputs / "rgb.png", tmp_path / "no-such-folder" / "out.png")
    assert caught.value.filename == str(tmp_path / "no-such-folder" / "out.png")
    with pytest.raises(IsADirectoryError):
        zel.enhance_file(tmp_path, tmp_path / "out.png")


@pytest.mark.parametrize("keywords, error", [
    ({"quality": 0}, ValueError),
    ({"quality": 101}, ValueError),
    ({"quality": "high"}, TypeError),
    ({"level": 10}, ValueError),
    ({"api": "fast"}, ValueError),
    ({"api": "alloc", "rect": (0, 0, 2, 2)}, ValueError),
    ({"rect": (0, 0, 2)}, ValueError),
    ({"as_format": "rgb48"}, ValueError),
    ({"max_pixels": 0}, ValueError),
    ({"max_memory": "lots"}, ValueError),
    ({"max_memory": 0}, ValueError),
    ({"max_memory": 2.5}, TypeError),
])
def test_bad_arguments(inputs, tmp_path, keywords, error):
    with pytest.raises(error):
        zel.enhance_file(inputs / "rgb.png", tmp_path / "out.png", **keywords)
    assert not (tmp_path / "out.png").exists()


def test_unknown_output_format_is_a_value_error(inputs, tmp_path):
    with pytest.raises(ValueError, match="unknown output format"):
        zel.enhance_file(inputs / "rgb.png", tmp_path / "out.gif")


@pytest.mark.parametrize("size, admitted", [("64M", True), (64 << 20, True), ("64MiB", True), (None, True),
                                            ("200K", False), (200 * 1024, False)])
def test_max_memory_sizes(inputs, tmp_path, size, admitted):
    target = tmp_path / "out.jpg"
    if admitted:
        zel.enhance_file(inputs / "wide.jpg", target, max_memory=size)
        assert target.exists()
    else:
        with pytest.raises(zel.PictureError, match="memory budget"):
            zel.enhance_file(inputs / "wide.jpg", target, max_memory=size)


def test_threads_enhance_files_at_once(inputs, tmp_path):
    expected = tmp_path / "expected.png"
    zel.enhance_file(inputs / "wide.jpg", expected)
    errors = []

    def work(k):
        try:
            zel.enhance_file(inputs / "wide.jpg", tmp_path / ("t%d.png" % k))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for k in range(4):
        assert (tmp_path / ("t%d.png" % k)).read_bytes() == expected.read_bytes()


@pytest.mark.parametrize("kind", ["progressive.jpg", "palette.bmp"])
def test_whole_picture_readers_run_at_their_figure_and_refuse_below(tmp_path, kind):
    """Readers that hold the whole picture (a progressive JPEG's coefficients, a palette BMP converted to
    24 bits) are weighed before they take it: at exactly the counted figure the file is enhanced, one
    byte below it is refused with zel.PictureError and nothing is written."""
    source = tmp_path / kind
    if kind.endswith(".jpg"):
        Image.fromarray(picture(1200, 900)).save(source, quality=90, progressive=True)
    else:
        Image.fromarray(picture(1200, 900)).convert("P", palette=Image.ADAPTIVE).save(source)
    figure = zel.enhance_file(source, tmp_path / "free.png", max_memory=None).memory
    assert figure > 1200 * 900 * 2  # the whole picture is counted
    report = zel.enhance_file(source, tmp_path / "at.png", max_memory=figure)
    assert report.memory == figure
    assert (tmp_path / "at.png").read_bytes() == (tmp_path / "free.png").read_bytes()
    with pytest.raises(zel.PictureError, match="memory budget"):
        zel.enhance_file(source, tmp_path / "below.png", max_memory=figure - 1)
    assert not (tmp_path / "below.png").exists()
