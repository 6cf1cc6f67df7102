# SPDX-License-Identifier: Apache-2.0
"""zel for Python: print-time enhancement of numpy arrays and Pillow images.

The library raises the midtone contrast of an image's luminance with an S-shaped tone curve and
sharpens it with an edge-adaptive 7 x 7 filter; colours keep their hue. Images whose longer side
exceeds 1000 pixels are enhanced at a reduced size and the change is carried back to full size.

Every result is byte for byte what the C library returns for the same pixels. Each call releases the
interpreter lock while the library works, so threads enhance images in parallel.

    >>> import numpy, zel
    >>> pixels = numpy.zeros((480, 640, 3), numpy.uint8)
    >>> zel.enhance(pixels, out=pixels) is pixels      # in place
    True

Files (BMP, PNG, JPEG) go through zel.enhance_file, which runs the file layer of the zel-enhance
tool itself: the same reading, streaming, writing and metadata, so its output equals the tool's.
"""
import os
import re
from typing import Iterator, NamedTuple, Optional, Tuple, Union

from . import _zel

__all__ = ["enhance", "enhance_image", "enhance_file", "FileReport", "PictureError", "query", "Plan", "Stream",
           "__version__"]

if hasattr(_zel, "enhance_pdf"):  # built with zel-pdf (qpdf's library)
    from .pdf import PdfError, PdfReport, enhance_pdf  # noqa: F401

    __all__ += ["enhance_pdf", "PdfError", "PdfReport"]

__version__ = "%d.%d.%d" % _zel.VERSION


def enhance(array, *, order: str = "RGB", out=None, rect: Optional[Tuple[int, int, int, int]] = None):
    """Enhances a numpy uint8 image of shape H x W x 3 or H x W x 4 and returns the result.

    order  "RGB" when the channels are red, green, blue (Pillow, imageio) or "BGR" when they are
           blue, green, red (OpenCV). A fourth channel is alpha: it comes back unchanged.
    out    None for a new array, or an array of the result's shape to write into; ``out=array``
           enhances in place. Any strides are accepted for both (slices, views, negative strides);
           rows laid out as the library stores them are handed over with no copy, any other layout
           goes through the library's band API a few rows at a time. An `out` that shares memory
           with `array` other than exactly (the same first element and strides) gets the result
           of a private copy of `array`, as the library does with overlapping buffers.
    rect   None, or (left, top, right, bottom) in pixels, left and top inclusive, row 0 at the top:
           only that rectangle is enhanced and the result has its size.

    Returns `out`, or the new array. Raises TypeError for a value that is not a uint8 numpy array and
    ValueError for a shape, order, rectangle or output that does not fit, or a size the library
    refuses; the message says what to pass instead.
    """
    return _zel.enhance(array, order, out, rect)


def enhance_image(image):
    """Enhances a Pillow image and returns a new one of the same mode and size.

    Modes "RGB", "RGBA" (alpha kept as it is) and "L". A gray image is enhanced through its
    luminance: each gray value g goes through the library as the pixel R = G = B = g, and the
    green channel of the result is the new gray value. Other modes raise ValueError; convert them
    first, for example ``image.convert("RGB")``.
    """
    from PIL import Image  # Pillow is needed by this function only

    if not isinstance(image, Image.Image):
        raise TypeError("enhance_image takes a PIL.Image.Image, not %s: for numpy arrays call zel.enhance"
                        % type(image).__name__)
    import numpy

    if image.mode in ("RGB", "RGBA"):
        result = _zel.enhance(numpy.asarray(image), "RGB", None, None)
    elif image.mode == "L":
        result = _zel.enhance_gray(numpy.asarray(image), None)
    else:
        raise ValueError("enhance_image takes modes RGB, RGBA and L, not %s: convert it first, for example "
                         "image.convert(\"RGB\")" % image.mode)
    return Image.fromarray(result, image.mode)


class Plan(NamedTuple):
    """What the library does with a bitmap of a given size (see zel.query)."""

    width: int
    height: int
    work_width: int      # the size at which it is enhanced: width and height unless reduced
    work_height: int
    reduced: bool        # True when enhanced at the reduced size
    kernels: str         # the vector kernels this processor runs: scalar, sse2, avx2 or avx512
    stream_lag: int      # a Stream finishes row r once row r + stream_lag (or the last row) is pushed
    stream_rows: int     # input rows a Stream holds at most
    stream_bytes: int    # heap bytes a Stream holds


def query(width: int, height: int) -> Plan:
    """Tells what the library does with a width x height image: whether it takes the reduced path,
    the size it is enhanced at, the kernel level and what a Stream of it holds. Raises ValueError for
    a size the library refuses."""
    return Plan(*_zel.query(width, height))


class Stream:
    """An image enhanced as its rows arrive, without ever holding it whole (the library's band API).

    Rows are pushed top row first, as numpy arrays of shape (n, width, channels), and the finished
    rows come back in the same order, byte for byte those of zel.enhance on the whole image::

        with zel.Stream(width, height) as stream:
            for band in bands:                  # each band: (n, width, 3) uint8
                done = 0
                while done < len(band):
                    done += stream.push(band[done:])
                    for rows in stream:         # the rows finished so far
                        write(rows)

    push() takes as many rows as the stream has room for and returns that number; iterating gives
    arrays of finished rows until none is waiting. A stream belongs to one thread at a time.
    """

    def __init__(self, width: int, height: int, channels: int = 3, *, order: str = "RGB"):
        self._stream = _zel.Stream(width, height, channels, order)

    @property
    def width(self) -> int:
        return self._stream.width

    @property
    def height(self) -> int:
        return self._stream.height

    @property
    def channels(self) -> int:
        return self._stream.channels

    @property
    def pushed(self) -> int:
        """Rows pushed so far."""
        return self._stream.pushed

    @property
    def taken(self) -> int:
        """Finished rows handed back so far."""
        return self._stream.taken

    @property
    def finished(self) -> bool:
        """True once every row of the image has been handed back."""
        return self._stream.taken == self._stream.height

    def push(self, rows) -> int:
        """Pushes rows (numpy uint8, shape (n, width, channels), any strides) and returns how many the
        stream took: fewer than n when it is full, and then finished rows wait to be taken."""
        return self._stream.push(rows)

    def take(self):
        """Returns the rows finished so far, shape (k, width, channels); k is 0 when the stream needs
        more rows first."""
        return self._stream.take()

    def __iter__(self) -> Iterator:
        while True:
            rows = self._stream.take()
            if len(rows) == 0:
                return
            yield rows

    def close(self) -> None:
        """Releases the stream. Further pushes and takes raise ValueError."""
        self._stream.close()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class PictureError(ValueError):
    """A picture that zel.enhance_file refuses: not a valid image file, a kind it does not support, or
    beyond max_pixels or max_memory. The message is zel-enhance's one line, naming the file."""


class FileReport(NamedTuple):
    """What zel.enhance_file did (see its docstring)."""

    input_format: str    # "BMP", "PNG" or "JPEG", from the file's content
    output_format: str   # from dst's extension
    width: int           # the input picture
    height: int
    out_width: int       # the output: the input's size, or the rectangle's
    out_height: int
    reduced: bool        # True when enhanced at a reduced size (the longer side beyond 1000 pixels)
    work_width: int      # the size the enhancement ran at
    work_height: int
    memory: int          # working memory in bytes, as counted against max_memory
    notes: Tuple[str, ...]  # zel-enhance's lines about the file (what an output cannot hold, ...)


_SIZE = re.compile(r"^([0-9]+)([KMG]?)(I?B?)$", re.IGNORECASE)


def _memory_size(value) -> int:
    """A memory budget in bytes, 0 for none: as zel-enhance's and zel-pdf's --max-memory take it."""
    if value is None or value == "unlimited":
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError("max_memory must be a number of bytes, a size such as \"300M\", or None, not %s"
                        % type(value).__name__)
    if isinstance(value, str):
        match = _SIZE.match(value)
        if not match or (match.group(3) and match.group(3).upper().startswith("I") and not match.group(2)):
            raise ValueError("max_memory %r is not a size such as \"300M\" or \"2G\"" % value)
        value = int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2).upper()]
    if value <= 0 or value > 1 << 62:
        raise ValueError("max_memory must be positive and at most 2**62 bytes (None for no limit)")
    return value


def enhance_file(src: Union[str, "os.PathLike[str]"], dst: Union[str, "os.PathLike[str]"], *,
                 quality: Optional[int] = None, level: Optional[int] = None,
                 rect: Optional[Tuple[int, int, int, int]] = None, api: str = "stream",
                 lenient: bool = False, max_pixels: Optional[int] = _zel.DEFAULT_MAX_PIXELS,
                 max_memory: Union[int, str, None] = _zel.DEFAULT_MAX_MEMORY,
                 as_format: Optional[str] = None, compare=None) -> FileReport:
    """Enhances the image file `src` into `dst`, as ``zel-enhance SRC DST`` does, byte for byte.

    `src` is a BMP, PNG, JPEG, TIFF, HEIC/HEIF, AVIF or WebP file, recognised by its content; dst's
    extension (.bmp, .dib, .png, .jpg, .jpeg, .tif, .tiff, .heic, .heif, .avif, .webp) chooses the
    output format. The picture is streamed through the library a band of rows
    at a time, and the output keeps what the input carries where its format can hold it (ICC profile,
    EXIF, XMP, resolution, alpha); what it cannot hold is named in the report's notes. dst is written
    under a temporary name beside it and renamed when complete: a failure leaves no file behind.

    The keywords are zel-enhance's options:
      quality     quality of a .jpg, .heic, .avif or .webp output, 1 to 100 (--quality); None: each
                  format's default (JPEG 92, HEIC 70, AVIF 75, WebP 90, a lossless WebP input
                  written losslessly)
      level       zlib level of a .png output, 0 to 9; None for libpng's default (--png-level)
      rect        (left, top, right, bottom): enhance only this rectangle, in the stored grid as
                  zel-enhance's --rect takes it (y = 0 is the bottom row of a bottom-up bitmap, the
                  default for PNG and JPEG input); the output holds the rectangle only
      api         "stream" (default), "alloc", "ex" or "ex2": the library call (--api)
      lenient     decode damaged PNG and JPEG data as far as it goes (--lenient)
      max_pixels  refuse a picture of more pixels than this, from its header; None: no limit
      max_memory  refuse a picture whose working memory would exceed this many bytes (an int, or a
                  size such as "300M" or "2G"); None: no limit (--max-memory). The default is 512 MiB
      as_format   the pixel format handed to the library, one of zel-enhance's --as names
      compare     also write the input and output side by side into this file (--compare)

    Returns a FileReport. Raises TypeError or ValueError for a bad argument, FileNotFoundError,
    PermissionError or another OSError when src cannot be opened or dst cannot be written (with the
    file's name), and zel.PictureError (a ValueError) for a picture that is refused, with the tool's
    one-line message. The interpreter lock is released while the file is enhanced, so threads may
    enhance files in parallel; each call takes its own max_memory.
    """
    src = os.fspath(src)
    dst = os.fspath(dst)
    compare = "" if compare is None else os.fspath(compare)
    for name, value in (("quality", quality), ("level", level), ("max_pixels", max_pixels)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if max_pixels is not None and max_pixels <= 0:
        raise ValueError("max_pixels must be positive (None for no limit)")
    if not isinstance(api, str):
        raise TypeError("api must be a str, not %s" % type(api).__name__)
    if as_format is not None and not isinstance(as_format, str):
        raise TypeError("as_format must be a str or None, not %s" % type(as_format).__name__)
    if rect is not None:
        rect = tuple(rect)
        if len(rect) != 4 or not all(isinstance(v, int) and not isinstance(v, bool) for v in rect):
            raise ValueError("rect must be four ints (left, top, right, bottom)")
    result = _zel.enhance_file(src, dst, -1 if quality is None else quality, -1 if level is None else level, rect, api, bool(lenient),
                               0 if max_pixels is None else max_pixels, _memory_size(max_memory), as_format,
                               compare or None)
    if not result["ok"]:
        message = result["error"]
        if result["failure"] in ("input_file", "output_file") and result["errno"]:
            error = OSError(result["errno"], message)
            error.filename = src if result["failure"] == "input_file" else dst
            raise error
        raise PictureError(message)
    return FileReport(result["input_format"], result["output_format"], result["width"], result["height"],
                      result["out_width"], result["out_height"], result["reduced"], result["work_width"],
                      result["work_height"], result["memory"], tuple(result["notes"]))
