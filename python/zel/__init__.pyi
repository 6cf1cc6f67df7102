# SPDX-License-Identifier: Apache-2.0
import os
from typing import Iterator, NamedTuple, Optional, Tuple, Union

import numpy
import numpy.typing
from PIL import Image

__version__: str

_U8 = numpy.typing.NDArray[numpy.uint8]

def enhance(
    array: _U8,
    *,
    order: str = ...,
    out: Optional[_U8] = ...,
    rect: Optional[Tuple[int, int, int, int]] = ...,
) -> _U8: ...
def enhance_image(image: Image.Image) -> Image.Image: ...

class PictureError(ValueError): ...

class FileReport(NamedTuple):
    input_format: str
    output_format: str
    width: int
    height: int
    out_width: int
    out_height: int
    reduced: bool
    work_width: int
    work_height: int
    memory: int
    notes: Tuple[str, ...]

_Path = Union[str, os.PathLike[str]]

def enhance_file(
    src: _Path,
    dst: _Path,
    *,
    quality: Optional[int] = ...,
    level: Optional[int] = ...,
    rect: Optional[Tuple[int, int, int, int]] = ...,
    api: str = ...,
    lenient: bool = ...,
    max_pixels: Optional[int] = ...,
    max_memory: Union[int, str, None] = ...,
    as_format: Optional[str] = ...,
    compare: Optional[_Path] = ...,
) -> FileReport: ...

from .pdf import PdfError as PdfError, PdfReport as PdfReport, enhance_pdf as enhance_pdf

class Plan(NamedTuple):
    width: int
    height: int
    work_width: int
    work_height: int
    reduced: bool
    kernels: str
    stream_lag: int
    stream_rows: int
    stream_bytes: int

def query(width: int, height: int) -> Plan: ...

class Stream:
    def __init__(self, width: int, height: int, channels: int = ..., *, order: str = ...) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def pushed(self) -> int: ...
    @property
    def taken(self) -> int: ...
    @property
    def finished(self) -> bool: ...
    def push(self, rows: _U8) -> int: ...
    def take(self) -> _U8: ...
    def __iter__(self) -> Iterator[_U8]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Stream": ...
    def __exit__(self, *exc: object) -> None: ...
