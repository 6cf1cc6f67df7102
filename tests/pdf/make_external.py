#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the PDFs of zel-pdf's tests with other programs, the way users get
them: img2pdf, Cairo, ReportLab and Ghostscript's ps2pdf, and qpdf for the
encrypted copies of a fixture.

  /usr/bin/python3 make_external.py OUTDIR FIXTURES_DIR
"""
import io
import os
import subprocess
import sys

import cairo
import img2pdf
from PIL import Image, ImageDraw, ImageFilter
from reportlab.lib.pagesizes import A4
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas


def photo(width, height, seed=0):
    """A photograph-like picture: soft gradients, a fractal, shapes with
    edges, grain."""
    base = Image.linear_gradient("L").resize((width, height))
    fractal = Image.effect_mandelbrot((width, height), (-2.0 + seed * 0.1, -1.2, 1.0, 1.2), 60)
    noise = Image.effect_noise((width, height), 18)
    red = Image.blend(base, fractal, 0.5)
    green = Image.blend(fractal.transpose(Image.FLIP_LEFT_RIGHT), noise, 0.3)
    blue = base.transpose(Image.ROTATE_180)
    img = Image.merge("RGB", (red, green, blue)).filter(ImageFilter.GaussianBlur(1.2))
    draw = ImageDraw.Draw(img)
    draw.ellipse((width // 5, height // 4, width // 2, height * 3 // 4), fill=(210, 160, 90))
    draw.rectangle((width * 3 // 5, height // 6, width * 9 // 10, height // 2), outline=(20, 30, 40), width=5)
    return img


def save(img, path, **kw):
    img.save(path, **kw)
    return path


def make_img2pdf(out, tmp):
    files = [
        save(photo(640, 480), tmp + "/photo.jpg", quality=85),
        save(photo(500, 360, 2), tmp + "/photo.png"),
        save(photo(480, 640, 3).convert("L"), tmp + "/gray.jpg", quality=92),
        save(photo(300, 200, 4).convert("L"), tmp + "/gray.png"),
    ]
    with open(out, "wb") as f:
        f.write(img2pdf.convert(files))


def make_big(out, tmp):
    path = save(photo(3000, 4000, 5), tmp + "/big.jpg", quality=90)
    with open(out, "wb") as f:
        f.write(img2pdf.convert([path]))


def cairo_surface(img, alpha=False):
    width, height = img.size
    fmt = cairo.FORMAT_ARGB32 if alpha else cairo.FORMAT_RGB24
    surface = cairo.ImageSurface(fmt, width, height)
    stride = surface.get_stride()
    data = surface.get_data()
    rgba = img.convert("RGBA")
    pixels = rgba.load()
    buf = bytearray(stride * height)
    for y in range(height):
        for x in range(width):
            r, g, b, a = pixels[x, y]
            if alpha:
                a = (x * 255) // max(1, width - 1)
                r, g, b = r * a // 255, g * a // 255, b * a // 255
            else:
                a = 255
            o = y * stride + 4 * x
            buf[o:o + 4] = bytes((b, g, r, a))
    data[:] = bytes(buf)
    surface.mark_dirty()
    return surface


def make_cairo(out, tmp):
    surface = cairo.PDFSurface(out, 595, 842)
    ctx = cairo.Context(surface)
    ctx.select_font_face("Sans")
    ctx.set_font_size(14)
    ctx.move_to(50, 50)
    ctx.show_text("Cairo page: a photo, a photo with transparency, a JPEG")
    ctx.set_source_rgb(0.1, 0.3, 0.7)
    ctx.rectangle(50, 60, 495, 4)
    ctx.fill()
    ctx.set_source_surface(cairo_surface(photo(240, 160, 6)), 50, 80)
    ctx.paint()
    ctx.set_source_surface(cairo_surface(photo(200, 150, 7), alpha=True), 320, 80)
    ctx.paint()
    jpeg = io.BytesIO()
    picture = photo(260, 180, 8)
    picture.save(jpeg, "JPEG", quality=80)
    with_mime = cairo_surface(picture)
    with_mime.set_mime_data(cairo.MIME_TYPE_JPEG, jpeg.getvalue())
    ctx.set_source_surface(with_mime, 50, 300)
    ctx.paint()
    surface.finish()


def make_reportlab(out, tmp):
    c = canvas.Canvas(out, pagesize=A4)
    text = c.beginText(50, 800)
    text.setFont("Helvetica", 10)
    for i in range(60):
        text.textLine("Line %d of a text-heavy report: the words stay exactly as they were written." % (i + 1))
    c.drawText(text)
    c.showPage()
    c.setFont("Times-Roman", 12)
    c.drawString(50, 800, "A photograph, and a picture with an alpha channel:")
    c.drawImage(save(photo(400, 300, 9), tmp + "/rl.jpg", quality=88), 50, 450, 300, 225)
    rgba = photo(200, 160, 10).convert("RGBA")
    rgba.putalpha(Image.linear_gradient("L").resize((200, 160)))
    c.drawImage(ImageReader(rgba), 50, 200, 200, 160, mask="auto")
    c.showPage()
    c.save()


def make_ps2pdf(out, tmp):
    img = photo(256, 192, 11)
    gray = photo(200, 150, 12).convert("L")
    ps = ["%!PS-Adobe-3.0", "%%BoundingBox: 0 0 595 842", "/Helvetica findfont 12 scalefont setfont",
          "50 800 moveto (PostScript page with two pictures) show",
          "gsave 50 500 translate 256 192 scale",
          "256 192 8 [256 0 0 -192 0 192] currentfile /ASCIIHexDecode filter false 3 colorimage"]
    ps.append(img.tobytes().hex() + ">")
    ps += ["grestore", "gsave 50 250 translate 200 150 scale",
           "200 150 8 [200 0 0 -150 0 150] currentfile /ASCIIHexDecode filter image"]
    ps.append(gray.tobytes().hex() + ">")
    ps += ["grestore", "showpage"]
    path = tmp + "/page.ps"
    with open(path, "w") as f:
        f.write("\n".join(ps) + "\n")
    subprocess.run(["ps2pdf", path, out], check=True)


def main():
    outdir, fixtures = sys.argv[1], sys.argv[2]
    tmp = outdir + "/work"
    os.makedirs(tmp, exist_ok=True)
    make_img2pdf(outdir + "/img2pdf.pdf", tmp)
    make_cairo(outdir + "/cairo.pdf", tmp)
    make_reportlab(outdir + "/reportlab.pdf", tmp)
    make_ps2pdf(outdir + "/ps2pdf.pdf", tmp)
    make_big(outdir + "/big.pdf", tmp)
    structure = fixtures + "/structure.pdf"
    subprocess.run(["qpdf", "--encrypt", "", "owner-secret", "256", "--print=low", "--modify=none", "--",
                    structure, outdir + "/encrypted.pdf"], check=True)
    subprocess.run(["qpdf", "--encrypt", "", "owner-secret", "128", "--use-aes=y", "--extract=n", "--",
                    structure, outdir + "/encrypted128.pdf"], check=True)
    subprocess.run(["qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--",
                    structure, outdir + "/password.pdf"], check=True)


if __name__ == "__main__":
    main()
