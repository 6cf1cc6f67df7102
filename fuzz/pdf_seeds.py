#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seeds of zel-pdf's fuzz targets:
  corpus/fuzz_pdf/        small PDFs (after an options byte) with images of
                          every kind, forms, a shared image, an annotation,
                          a soft mask, a JPEG under ASCII85, a cut JPEG, a
                          damaged cross-reference table
  corpus/fuzz_pdf_image/  small JPEGs (4:2:0, 4:4:4, gray, progressive, cut
                          short) and raw pixel rows, after the bytes that
                          choose the path

  /usr/bin/python3 fuzz/pdf_seeds.py fuzz/corpus
"""
import hashlib
import io
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pdf"))
import make_fixtures as mf  # noqa: E402


def small_pdf(kind):
    pdf = mf.Pdf()
    catalog, pages = pdf.reserve(), pdf.reserve()
    mf.FONT[0] = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    w, h = 12, 10
    rgb = mf.picture(w, h)
    gray = mf.picture(w, h, "L", seed=2)
    if kind == "kinds":
        smask = mf.image(pdf, w, h, "/DeviceGray", zlib.compress(gray.tobytes()), "/Filter /FlateDecode")
        x = [("A", mf.image(pdf, w, h, "/DeviceRGB", zlib.compress(rgb.tobytes()), "/Filter /FlateDecode",
                            "/SMask %d 0 R" % smask)),
             ("B", mf.image(pdf, w, h, "/DeviceGray", mf.jpeg_bytes(gray, 80), "/Filter /DCTDecode")),
             ("C", mf.image(pdf, w, h, "/DeviceRGB", mf.ascii85(mf.jpeg_bytes(rgb, 60)),
                            "/Filter [/ASCII85Decode /DCTDecode]")),
             ("D", mf.image(pdf, w, h, "[/CalRGB << /WhitePoint [1 1 1] >>]", mf.run_length(rgb.tobytes()),
                            "/Filter /RunLengthDecode")),
             ("E", mf.image(pdf, w, h, "/DeviceRGB", zlib.compress(mf.png_up(rgb.tobytes(), w * 3)),
                            "/Filter /FlateDecode", "/DecodeParms << /Predictor 12 /Colors 3 /Columns %d >>" % w)),
             ("F", mf.image(pdf, w, h, "/DeviceRGB", mf.jpeg_bytes(rgb, 90)[:60], "/Filter /DCTDecode"))]
        page = mf.page_with(pdf, pages, x, mf.draw([n for n, _ in x]))
        kids = [page]
    else:
        shared = mf.image(pdf, w, h, "/DeviceRGB", mf.jpeg_bytes(rgb, 70), "/Filter /DCTDecode")
        inner = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /I %d 0 R >> >>"
                           % shared, b"/I Do")
        outer = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /F %d 0 R >> >>"
                           % inner, b"/F Do")
        ap = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /I %d 0 R >> >>"
                        % shared, b"/I Do")
        annot = pdf.add("<< /Type /Annot /Subtype /Stamp /Rect [0 0 10 10] /AP << /N %d 0 R >> >>" % ap)
        kids = [mf.page_with(pdf, pages, [("F", outer)], b"/F Do", "/Annots [%d 0 R]" % annot),
                mf.page_with(pdf, pages, [("I", shared)], b"/I Do")]
    pdf.set(pages, "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), len(kids)))
    pdf.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    return pdf.write(catalog, broken_offsets=(kind == "damaged"))


def jpeg(img, **kw):
    out = io.BytesIO()
    img.save(out, "JPEG", **kw)
    return out.getvalue()


def save(folder, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def main():
    corpus = sys.argv[1]
    for kind, options in (("kinds", 0), ("kinds", 3), ("structure", 0), ("damaged", 1)):
        save(os.path.join(corpus, "fuzz_pdf"), bytes([options]) + small_pdf(kind if kind != "damaged" else "structure")
             if kind != "damaged" else bytes([options]) + small_pdf("damaged"))
    img = mf.picture(24, 20)
    folder = os.path.join(corpus, "fuzz_pdf_image")
    for data in (jpeg(img, quality=75), jpeg(img, quality=90, subsampling=0), jpeg(img.convert("L"), quality=80),
                 jpeg(img, quality=60, progressive=True)):
        save(folder, b"\x00" + data)
    save(folder, b"\x02" + jpeg(img, quality=75)[:150])
    raw = img.tobytes()
    save(folder, bytes([1, 0, 23, 0, 19, 1, 63]) + raw)
    save(folder, bytes([1, 0, 23, 0, 19, 0, 5]) + img.convert("L").tobytes())
    save(folder, bytes([1, 0, 23, 0, 19, 1, 200]) + raw[:500])


if __name__ == "__main__":
    main()
