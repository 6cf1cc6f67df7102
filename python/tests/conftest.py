# SPDX-License-Identifier: Apache-2.0
"""Where the suite finds what it tests.

ZEL_BUILD_DIR names a CMake build folder: the package is imported from its python/ folder and
zel-enhance is taken from its tools/ folder. Without it the installed package and the zel-enhance
on the PATH are tested. The C library that the reference (reference.py) calls through ctypes is the
very file the imported extension module has loaded, unless ZEL_LIBRARY names another.
"""
import os
import shutil
import sys

import pytest

_build = os.environ.get("ZEL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(os.path.abspath(_build), "python"))
sys.path.insert(0, os.path.dirname(__file__))

import zel  # noqa: E402  (after the path is set)


def _loaded_library():
    import zel._zel  # noqa: F401  (loads libzel.so.1)

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libzel.so"):
                return path
    raise RuntimeError("the zel extension module has not loaded libzel.so")


os.environ.setdefault("ZEL_LIBRARY", _loaded_library())


@pytest.fixture(scope="session")
def zel_enhance():
    """The zel-enhance program the results are compared with."""
    path = os.path.join(_build, "tools", "zel-enhance") if _build else shutil.which("zel-enhance")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("no zel-enhance: set ZEL_BUILD_DIR to a build folder with the tools, or install zel-tools")
    return path
