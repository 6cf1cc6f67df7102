#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the small hand-made PDFs that zel-pdf's tests keep in fixtures/.

Each one is written object by object, so that it holds exactly the kinds of
image it is meant to hold:
  kinds.pdf      one page with an image of every kind zel-pdf enhances or
                 leaves alone, text in a standard font, a soft mask
  structure.pdf  three pages: one image shared by pages 1 and 3, forms nested
                 three deep on page 2, an image in an annotation's appearance,
                 an outline and an XMP metadata stream
  damaged.pdf    structure.pdf with every cross-reference offset and the
                 start of the cross-reference table wrong, which qpdf rebuilds
  loop.pdf       structure.pdf whose page tree holds a loop: a second /Pages
                 node among the root's kids that names the root as its kid,
                 which qpdf leaves out when it reads the pages
  broken.pdf     the beginning of a PDF and nothing else, which it cannot
  badjpeg.pdf    a JPEG cut short and a Flate image of half its rows beside
                 a whole JPEG

  /usr/bin/python3 make_fixtures.py OUTDIR
"""
import io
import sys
import zlib

from PIL import Image


def picture(width, height, mode="RGB", seed=0):
    """A smooth photograph-like picture with edges: gradients and a disc."""
    img = Image.new("RGB", (width, height))
    px = img.load()
    cx, cy, r = width * 0.6, height * 0.45, min(width, height) * 0.3
    for y in range(height):
        for x in range(width):
            inside = (x - cx) ** 2 + (y - cy) ** 2 < r * r
            red = (x * 255 // max(1, width - 1) + seed * 37) % 256
            green = (y * 255 // max(1, height - 1) + 40) % 256
            blue = ((x + y + seed) * 3) % 256
            if inside:
                red, green, blue = 230 - red // 3, 200 - green // 4, 60 + blue // 5
            if (x // 7 + y // 5 + seed) % 11 == 0:
                red, green, blue = red // 2, green // 2, blue // 2
            px[x, y] = (red, green, blue)
    return img.convert(mode) if mode != "RGB" else img


def jpeg_bytes(img, quality=85, subsampling=2, mode=None):
    out = io.BytesIO()
    (img.convert(mode) if mode else img).save(out, "JPEG", quality=quality, subsampling=subsampling)
    return out.getvalue()


def run_length(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        chunk = data[i:i + 128]
        out.append(len(chunk) - 1)
        out += chunk
    out.append(128)
    return bytes(out)


def lzw(data):
    """LZW as PDF's LZWDecode reads it (EarlyChange 1): codes of 9 to 12 bits,
    256 clears the table, 257 ends the data."""
    table = {bytes([i]): i for i in range(256)}
    width, next_code = 9, 258
    bits, count, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, count
        bits = (bits << width) | code
        count += width
        while count >= 8:
            out.append((bits >> (count - 8)) & 0xFF)
            count -= 8

    emit(256)
    current = b""
    for b in data:
        candidate = current + bytes([b])
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        table[candidate] = next_code
        next_code += 1
        if next_code >= (1 << width):
            if width == 12:
                emit(256)
                table = {bytes([i]): i for i in range(256)}
                width, next_code = 9, 258
            else:
                width += 1
        current = bytes([b])
    if current:
        emit(table[current])
    emit(257)
    if count:
        out.append((bits << (8 - count)) & 0xFF)
    return bytes(out)


def ascii85(data):
    out = []
    for i in range(0, len(data), 4):
        chunk = data[i:i + 4]
        n = len(chunk)
        chunk = chunk + b"\0" * (4 - n)
        v = int.from_bytes(chunk, "big")
        if v == 0 and n == 4:
            out.append("z")
            continue
        digits = []
        for _ in range(5):
            digits.append(chr(33 + v % 85))
            v //= 85
        out.append("".join(reversed(digits))[: n + 1])
    return ("".join(out) + "~>").encode()


class Pdf:
    def __init__(self):
        self.objects = []

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def set(self, num, body):
        self.objects[num - 1] = body

    def add(self, body):
        self.objects.append(body)
        return len(self.objects)

    def stream(self, dict_text, data, num=None):
        body = b"<< " + dict_text.encode() + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
        if num:
            self.set(num, body)
            return num
        return self.add(body)

    def write(self, root, info=None, broken_offsets=False):
        out = bytearray(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(self.objects):
            offsets.append(len(out))
            if isinstance(body, str):
                body = body.encode()
            out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for off in offsets:
            out += b"%010d 00000 n \n" % (off + 7 if broken_offsets else off)
        out += b"trailer\n<< /Size %d /Root %d 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (
            len(self.objects) + 1, root, (b" /Info %d 0 R" % info) if info else b"",
            xref + 11 if broken_offsets else xref)
        return bytes(out)


def image(pdf, width, height, colorspace, data, filters="", extra=""):
    return pdf.stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent 8 %s %s"
                      % (width, height, colorspace, filters, extra), data)


def page_with(pdf, pages, xobjects, content, extra=""):
    res = " ".join("/%s %d 0 R" % (name, num) for name, num in xobjects)
    contents = pdf.stream("", content)
    return pdf.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /XObject << %s >> "
                   "/Font << /F1 %d 0 R >> >> /Contents %d 0 R %s >>" % (pages, res, FONT[0], contents, extra))


FONT = [0]


def draw(names):
    ops = [b"BT /F1 12 Tf 72 760 Td (zel-pdf test page: text stays as it is) Tj ET",
           b"0.2 0.4 0.8 RG 2 w 72 740 m 540 740 l S"]
    for i, name in enumerate(names):
        x, y = 40 + (i % 5) * 110, 620 - (i // 5) * 110
        ops.append(b"q 100 0 0 90 %d %d cm /%s Do Q" % (x, y, name.encode()))
    return b"\n".join(ops)


def kinds(out):
    pdf = Pdf()
    catalog, pages = pdf.reserve(), pdf.reserve()
    FONT[0] = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    w, h = 96, 80
    rgb = picture(w, h)
    gray = picture(w, h, "L", seed=3)
    raw_rgb, raw_gray = rgb.tobytes(), gray.tobytes()
    icc = pdf.stream("/N 3 /Alternate /DeviceRGB", b"not a real profile: never read")
    icc1 = pdf.stream("/N 1 /Alternate /DeviceGray", b"not a real profile either")
    smask = image(pdf, w, h, "/DeviceGray", zlib.compress(gray.tobytes()), "/Filter /FlateDecode")
    cmyk = bytes(v for px in zip(raw_rgb[0::3], raw_rgb[1::3], raw_rgb[2::3]) for v in (255 - px[0], 255 - px[1], 255 - px[2], 0))
    rgb16 = bytes(v for b in raw_rgb for v in (b, b))
    bits = bytes((sum(((raw_gray[y * w + x * 8 + k] > 128) << (7 - k)) for k in range(8)) for y in range(h) for x in range(w // 8)))
    palette = "<" + "".join("%02x%02x%02x" % (i, 255 - i, (i * 7) % 256) for i in range(256)) + ">"
    small = picture(40, 30)
    x = [
        ("ImRGB", image(pdf, w, h, "/DeviceRGB", zlib.compress(raw_rgb), "/Filter /FlateDecode")),
        ("ImGray", image(pdf, w, h, "/DeviceGray", zlib.compress(raw_gray), "/Filter /FlateDecode")),
        ("ImCalRGB", image(pdf, w, h, "[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]", zlib.compress(raw_rgb, 9),
                           "/Filter [/FlateDecode]")),
        ("ImCalGray", image(pdf, w, h, "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]", raw_gray)),
        ("ImICC3", image(pdf, w, h, "[/ICCBased %d 0 R]" % icc, run_length(raw_rgb).hex().encode() + b">",
                         "/Filter [/ASCIIHexDecode /RunLengthDecode]")),
        ("ImICC1", image(pdf, w, h, "[/ICCBased %d 0 R]" % icc1, run_length(raw_gray), "/Filter /RunLengthDecode")),
        ("ImSoft", image(pdf, w, h, "/DeviceRGB", zlib.compress(raw_rgb), "/Filter /FlateDecode",
                         "/SMask %d 0 R" % smask)),
        ("ImJPEG", image(pdf, w, h, "/DeviceRGB", jpeg_bytes(rgb, 85), "/Filter /DCTDecode")),
        ("ImJPEG85", image(pdf, w, h, "/DeviceRGB", ascii85(jpeg_bytes(rgb, 70, 0)), "/Filter [/ASCII85Decode /DCTDecode]")),
        ("ImJPEGGray", image(pdf, w, h, "/DeviceGray", jpeg_bytes(gray, 90), "/Filter /DCTDecode")),
        ("ImJPEGCMYK", image(pdf, w, h, "/DeviceCMYK", jpeg_bytes(rgb, 80, mode="CMYK"), "/Filter /DCTDecode",
                             "/Decode [1 0 1 0 1 0 1 0]")),
        ("ImCMYK", image(pdf, w, h, "/DeviceCMYK", zlib.compress(cmyk), "/Filter /FlateDecode")),
        ("ImLab", image(pdf, w, h, "[/Lab << /WhitePoint [0.9505 1 1.089] /Range [-100 100 -100 100] >>]",
                        zlib.compress(raw_rgb), "/Filter /FlateDecode")),
        ("ImIndexed", image(pdf, w, h, "[/Indexed /DeviceRGB 255 %s]" % palette, zlib.compress(raw_gray),
                            "/Filter /FlateDecode")),
        ("Im16", pdf.stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                            "/BitsPerComponent 16 /Filter /FlateDecode" % (w, h), zlib.compress(rgb16))),
        ("Im1", pdf.stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                           "/BitsPerComponent 1" % (w, h), bits)),
        ("ImStencil", pdf.stream("/Type /XObject /Subtype /Image /Width %d /Height %d /ImageMask true "
                                 "/BitsPerComponent 1" % (w, h), bits)),
        ("ImDecode", image(pdf, w, h, "/DeviceRGB", zlib.compress(raw_rgb), "/Filter /FlateDecode",
                           "/Decode [1 0 1 0 1 0]")),
        ("ImJPX", image(pdf, w, h, "/DeviceRGB", b"\0\0\0\x0cjP  \r\n\x87\n not really JPEG 2000", "/Filter /JPXDecode")),
        ("ImSmall", image(pdf, 40, 30, "/DeviceRGB", zlib.compress(small.tobytes()), "/Filter /FlateDecode")),
        ("ImColourKey", image(pdf, w, h, "/DeviceRGB", zlib.compress(raw_rgb), "/Filter /FlateDecode",
                              "/Mask [0 40 0 40 0 40]")),
        ("ImLZW", image(pdf, w, h, "/DeviceRGB", lzw(raw_rgb), "/Filter /LZWDecode")),
        ("ImPredictor", image(pdf, w, h, "/DeviceRGB", zlib.compress(png_up(raw_rgb, w * 3)), "/Filter /FlateDecode",
                              "/DecodeParms << /Predictor 12 /Colors 3 /Columns %d >>" % w)),
    ]
    page = page_with(pdf, pages, x, draw([n for n, _ in x]))
    pdf.set(pages, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    pdf.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    open(out, "wb").write(pdf.write(catalog))


def png_up(data, row):
    out = bytearray()
    prev = bytes(row)
    for y in range(0, len(data), row):
        cur = data[y:y + row]
        out.append(2)
        out += bytes((cur[i] - prev[i]) % 256 for i in range(row))
        prev = cur
    return bytes(out)


def structure(pdf_kind="plain"):
    pdf = Pdf()
    catalog, pages = pdf.reserve(), pdf.reserve()
    FONT[0] = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")
    w, h = 90, 72
    shared = image(pdf, w, h, "/DeviceRGB", jpeg_bytes(picture(w, h, seed=1), 88), "/Filter /DCTDecode")
    deep = image(pdf, w, h, "/DeviceRGB", zlib.compress(picture(w, h, seed=2).tobytes()), "/Filter /FlateDecode")
    inner = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /ImDeep %d 0 R >> >>"
                       % deep, b"q 1 0 0 1 0 0 cm /ImDeep Do Q")
    middle = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /FmInner %d 0 R >> >>"
                        % inner, b"/FmInner Do")
    outer = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /FmMiddle %d 0 R >> >>"
                       % middle, b"/FmMiddle Do")
    stamp = image(pdf, w, h, "/DeviceGray", zlib.compress(picture(w, h, "L", seed=4).tobytes()), "/Filter /FlateDecode")
    appearance = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 100 80] /Resources << /XObject << /ImStamp %d 0 R >> >>"
                            % stamp, b"q 100 0 0 80 0 0 cm /ImStamp Do Q")
    annot = pdf.add("<< /Type /Annot /Subtype /Stamp /Rect [300 300 400 380] /Contents (approved) /AP << /N %d 0 R >> >>"
                    % appearance)
    p1 = page_with(pdf, pages, [("ImShared", shared)], draw(["ImShared"]))
    p2 = page_with(pdf, pages, [("FmOuter", outer)], draw(["FmOuter"]), "/Annots [%d 0 R]" % annot)
    p3 = page_with(pdf, pages, [("ImAgain", shared)], draw(["ImAgain"]))
    outline_item = pdf.reserve()
    outlines = pdf.add("<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count 1 >>" % (outline_item, outline_item))
    pdf.set(outline_item, "<< /Title (Page two) /Parent %d 0 R /Dest [%d 0 R /Fit] >>" % (outlines, p2))
    xmp = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
           b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
    metadata = pdf.stream("/Type /Metadata /Subtype /XML /Filter /FlateDecode", zlib.compress(xmp))
    if pdf_kind == "loop":
        back = pdf.add("<< /Type /Pages /Parent %d 0 R /Kids [%d 0 R] /Count 3 >>" % (pages, pages))
        pdf.set(pages, "<< /Type /Pages /Kids [%d 0 R %d 0 R %d 0 R %d 0 R] /Count 3 >>" % (p1, p2, p3, back))
    else:
        pdf.set(pages, "<< /Type /Pages /Kids [%d 0 R %d 0 R %d 0 R] /Count 3 >>" % (p1, p2, p3))
    pdf.set(catalog, "<< /Type /Catalog /Pages %d 0 R /Outlines %d 0 R /Metadata %d 0 R /PageMode /UseOutlines >>"
            % (pages, outlines, metadata))
    info = pdf.add("<< /Title (zel-pdf structure fixture) /Producer (make_fixtures.py) >>")
    if pdf_kind == "damaged":
        return pdf.write(catalog, info, broken_offsets=True)
    return pdf.write(catalog, info)


def badjpeg(out):
    pdf = Pdf()
    catalog, pages = pdf.reserve(), pdf.reserve()
    FONT[0] = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>")
    w, h = 120, 96
    whole = jpeg_bytes(picture(w, h, seed=5), 80)
    cut = jpeg_bytes(picture(w, h, seed=6), 80)
    cut = cut[: len(cut) * 2 // 3]
    short = zlib.compress(picture(w, h, seed=7).tobytes()[: w * 3 * (h // 2)])
    x = [("ImWhole", image(pdf, w, h, "/DeviceRGB", whole, "/Filter /DCTDecode")),
         ("ImCut", image(pdf, w, h, "/DeviceRGB", cut, "/Filter /DCTDecode")),
         ("ImShort", image(pdf, w, h, "/DeviceRGB", short, "/Filter /FlateDecode"))]
    page = page_with(pdf, pages, x, draw([n for n, _ in x]))
    pdf.set(pages, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page)
    pdf.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    open(out, "wb").write(pdf.write(catalog))


def main():
    outdir = sys.argv[1]
    kinds(outdir + "/kinds.pdf")
    open(outdir + "/structure.pdf", "wb").write(structure())
    open(outdir + "/damaged.pdf", "wb").write(structure("damaged"))
    open(outdir + "/loop.pdf", "wb").write(structure("loop"))
    open(outdir + "/broken.pdf", "wb").write(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Ty")
    badjpeg(outdir + "/badjpeg.pdf")


if __name__ == "__main__":
    main()
