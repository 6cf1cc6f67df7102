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
"""
from typing import Iterator, NamedTuple, Optional, Tuple

from . import _zel

__all__ = ["enhance", "enhance_image", "query", "Plan", "Stream", "__version__"]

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
