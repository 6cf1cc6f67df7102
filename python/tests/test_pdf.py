# SPDX-License-Identifier: Apache-2.0
"""zel.enhance_pdf is zel-pdf's own code: the same file gives the same document, byte for byte but
for the file identifier that every write makes new; its errors are raised as PdfError."""
import os
import re
import shutil
import subprocess

import pytest

import zel

pytestmark = pytest.mark.skipif(not hasattr(zel, "enhance_pdf"), reason="built without zel-pdf (qpdf)")

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "pdf", "fixtures")


@pytest.fixture(scope="module")
def zel_pdf():
    build = os.environ.get("ZEL_BUILD_DIR")
    path = os.path.join(build, "tools", "pdf", "zel-pdf") if build else shutil.which("zel-pdf")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("no zel-pdf program to compare with")
    return path


def without_id(data):
    return re.sub(rb"/ID \[<[0-9a-f]*><[0-9a-f]*>\]", b"/ID []", data)


@pytest.mark.parametrize("name, args, kwargs", [
    ("kinds.pdf", [], {}),
    ("kinds.pdf", ["--quality", "60", "--min-size", "32"], {"quality": 60, "min_size": 32}),
    ("structure.pdf", ["--max-memory", "16K"], {"max_memory": "16K"}),
    ("badjpeg.pdf", ["--lenient"], {"lenient": True}),
])
def test_the_same_document_as_the_program(tmp_path, zel_pdf, name, args, kwargs):
    src = os.path.join(FIXTURES, name)
    by_program = tmp_path / "program.pdf"
    subprocess.run([zel_pdf, *args, src, str(by_program)], check=True, capture_output=True)
    by_python = tmp_path / "python.pdf"
    report = zel.enhance_pdf(src, by_python, **kwargs)
    assert without_id(by_python.read_bytes()) == without_id(by_program.read_bytes())
    assert report.images > 0


def test_report_counts_and_lines(tmp_path):
    report = zel.enhance_pdf(os.path.join(FIXTURES, "kinds.pdf"), tmp_path / "out.pdf", verbose=True)
    assert (report.images, report.enhanced) == (23, 12)
    assert len(report.lines) == 23
    assert any("ImageMask" in line or "stencil mask" in line for line in report.lines)


def test_damaged_image_gets_a_line_without_verbose(tmp_path):
    report = zel.enhance_pdf(os.path.join(FIXTURES, "badjpeg.pdf"), tmp_path / "out.pdf")
    assert report.enhanced == 1
    assert [line for line in report.lines if "left as it was" in line] == report.lines
    assert len(report.lines) == 2


@pytest.mark.parametrize("name, words", [
    ("broken.pdf", "not a PDF that can be read"),
    ("no-such-file.pdf", "cannot be read"),
])
def test_errors_raise_pdf_error_and_leave_no_output(tmp_path, name, words):
    dst = tmp_path / "out.pdf"
    with pytest.raises(zel.PdfError, match=words):
        zel.enhance_pdf(os.path.join(FIXTURES, name), dst)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs", [
    {"quality": 0}, {"quality": 101}, {"min_size": -1}, {"max_pixels": 0}, {"max_memory": "lots"},
    {"max_memory": -5},
])
def test_bad_options_raise_value_error(tmp_path, kwargs):
    with pytest.raises(ValueError):
        zel.enhance_pdf(os.path.join(FIXTURES, "kinds.pdf"), tmp_path / "out.pdf", **kwargs)
