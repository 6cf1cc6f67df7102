# SPDX-License-Identifier: Apache-2.0
"""zel.enhance_pdf: the photographs inside a PDF enhanced, the rest of the document as it was.

The same code as the zel-pdf program: see zel-pdf(1) and docs/zel-pdf.md for what is enhanced, what
is left and why.
"""
import os
from typing import List, NamedTuple, Optional, Union

from . import _zel

_PathLike = Union[str, "os.PathLike[str]"]


class PdfError(RuntimeError):
    """A PDF that could not be enhanced; the message is one line that names the file."""


class PdfReport(NamedTuple):
    images: int  # image objects found on the pages, in forms and in annotations
    enhanced: int  # of them, enhanced
    lines: List[str]  # qpdf's warnings, and a line for every image (verbose) or every damaged image


def enhance_pdf(
    src: _PathLike,
    dst: _PathLike,
    *,
    quality: Optional[int] = None,
    min_size: int = 64,
    max_pixels: Optional[int] = 200_000_000,
    max_memory: Union[int, str, None] = "512M",
    lenient: bool = False,
    verbose: bool = False,
) -> PdfReport:
    """Enhances the photographs of the PDF file `src` into `dst` and returns a PdfReport.

    quality     JPEG quality (1-100) for the JPEG images; None: each image's own
    min_size    images whose longer side is shorter stay as they are
    max_pixels  images of more pixels stay as they are (None: no limit)
    max_memory  images whose rewriting would take more memory stay as they are: bytes, or a size
                such as "300M" or "2G" (None: no limit)
    lenient     enhance what a damaged JPEG decodes to, instead of leaving it as it was
    verbose     a line in the report for every image

    dst is written under a temporary name beside it and renamed when complete. Raises PdfError when
    the document cannot be read (damaged beyond repair, or protected by a password) or written.
    """
    if quality is not None and not 1 <= quality <= 100:
        raise ValueError("quality must be from 1 to 100, or None")
    if min_size < 0:
        raise ValueError("min_size must not be negative")
    if max_pixels is not None and max_pixels <= 0:
        raise ValueError("max_pixels must be positive, or None")
    from . import _memory_size  # the package's own reading of sizes, as enhance_file's

    status, error, images, enhanced, lines = _zel.enhance_pdf(
        os.fspath(src), os.fspath(dst), quality or 0, min_size, max_pixels or 0, _memory_size(max_memory),
        lenient, verbose)
    if status != 0:
        raise PdfError(error)
    return PdfReport(images, enhanced, list(lines))
