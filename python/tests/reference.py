# SPDX-License-Identifier: Apache-2.0
"""The C library called directly through ctypes: the reference the binding is checked against.

Every call here hands the library one plain, contiguous, top-down bitmap with rows padded to 4 bytes,
the simplest thing the C interface takes, so that whatever the binding does with strides, views,
streams and orders has to come out the same as this.
"""
import ctypes
import os

import numpy as np

BI_RGB = 0
BI_BITFIELDS = 3
ZEL_COMPRESSION_RGB = 0x10000


class BitmapInfoHeader(ctypes.Structure):
    _fields_ = [
        ("biSize", ctypes.c_uint32),
        ("biWidth", ctypes.c_int32),
        ("biHeight", ctypes.c_int32),
        ("biPlanes", ctypes.c_uint16),
        ("biBitCount", ctypes.c_uint16),
        ("biCompression", ctypes.c_uint32),
        ("biSizeImage", ctypes.c_uint32),
        ("biXPelsPerMeter", ctypes.c_int32),
        ("biYPelsPerMeter", ctypes.c_int32),
        ("biClrUsed", ctypes.c_uint32),
        ("biClrImportant", ctypes.c_uint32),
    ]


class HeaderWithMasks(ctypes.Structure):
    _fields_ = [("header", BitmapInfoHeader), ("masks", ctypes.c_uint32 * 3)]


class Rect(ctypes.Structure):
    _fields_ = [("left", ctypes.c_int32), ("top", ctypes.c_int32),
                ("right", ctypes.c_int32), ("bottom", ctypes.c_int32)]


def _load():
    path = os.environ.get("ZEL_LIBRARY")
    if not path:
        raise RuntimeError("set ZEL_LIBRARY to the libzel.so the binding was built against")
    lib = ctypes.CDLL(path)
    lib.ZEL_img_proc_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.ZEL_img_proc_ex.restype = ctypes.c_int
    lib.ZEL_img_proc_ex_2.argtypes = [ctypes.c_void_p] * 5
    lib.ZEL_img_proc_ex_2.restype = ctypes.c_int
    return lib


_lib = None


def library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def header_for(width, height, channels, order):
    """The header of a top-down bitmap whose pixels hold the bytes of an H x W x C array."""
    block = HeaderWithMasks()
    h = block.header
    h.biSize = 40
    h.biWidth = width
    h.biHeight = -height
    h.biPlanes = 1
    h.biBitCount = 8 * channels
    if channels == 3:
        h.biCompression = ZEL_COMPRESSION_RGB if order == "RGB" else BI_RGB
    elif order == "BGR":
        h.biCompression = BI_RGB
    else:
        h.biCompression = BI_BITFIELDS
        block.masks[0], block.masks[1], block.masks[2] = 0x000000FF, 0x0000FF00, 0x00FF0000
    return block


def padded(array):
    """The array's pixels in rows padded to a multiple of 4 bytes."""
    height, width, channels = array.shape
    stride = (width * channels + 3) & ~3
    rows = np.zeros((height, stride), np.uint8)
    rows[:, : width * channels] = array.reshape(height, width * channels)
    return rows


def enhance(array, order="RGB"):
    """The library's result for an H x W x 3 or H x W x 4 uint8 array, alpha put back."""
    height, width, channels = array.shape
    block = header_for(width, height, channels, order)
    rows = padded(np.ascontiguousarray(array))
    result = np.zeros_like(rows)
    if not library().ZEL_img_proc_ex(ctypes.addressof(block), rows.ctypes.data, None, result.ctypes.data):
        raise ValueError("the library rejected the bitmap")
    out = result[:, : width * channels].reshape(height, width, channels).copy()
    if channels == 4:
        out[..., 3] = array[..., 3]
    return out


def enhance_rect(array, rect, order="RGB"):
    """The library's ZEL_img_proc_ex_2 result for the rectangle (left, top, right, bottom)."""
    height, width, channels = array.shape
    left, top, right, bottom = rect
    block = header_for(width, height, channels, order)
    rows = padded(np.ascontiguousarray(array))
    out_width = right - left
    out_stride = (out_width * channels + 3) & ~3
    result = np.zeros((bottom - top, out_stride), np.uint8)
    r = Rect(left, top, right, bottom)
    if not library().ZEL_img_proc_ex_2(ctypes.addressof(block), rows.ctypes.data, ctypes.addressof(r),
                                       None, result.ctypes.data):
        raise ValueError("the library rejected the rectangle")
    out = result[:, : out_width * channels].reshape(bottom - top, out_width, channels).copy()
    if channels == 4:
        out[..., 3] = array[top:bottom, left:right, 3]
    return out


def enhance_gray(gray):
    """A gray H x W array enhanced as the neutral colour image R = G = B = g; green is the result."""
    rgb = np.repeat(gray[:, :, None], 3, axis=2)
    return enhance(rgb, "RGB")[:, :, 1].copy()
