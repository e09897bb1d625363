#!/usr/bin/env python3
"""Draws a sample sheet of BDF fonts as a grey PNG, one labelled line per font, so stand-in
faces can be compared side by side: font_sheet.py OUT.png [--scale N] LABEL=FILE.bdf ..."""
import struct
import sys
import zlib


def load_bdf(path):
    glyphs, ascent = {}, 0
    with open(path, encoding="latin-1") as f:
        lines = iter(f.read().splitlines())
    for line in lines:
        if line.startswith("FONT_ASCENT"):
            ascent = int(line.split()[1])
        if line.startswith("STARTCHAR"):
            enc, dwidth, bbx, rows = None, 0, None, []
            for line in lines:
                if line.startswith("ENCODING"):
                    enc = int(line.split()[1])
                elif line.startswith("DWIDTH"):
                    dwidth = int(line.split()[1])
                elif line.startswith("BBX"):
                    bbx = [int(v) for v in line.split()[1:5]]
                elif line == "BITMAP":
                    for line in lines:
                        if line == "ENDCHAR":
                            break
                        rows.append(int(line, 16) if line else 0)
                    break
            if enc is not None and bbx:
                glyphs[enc] = (dwidth, bbx, rows)
    return glyphs, ascent


def draw(canvas, width, x, baseline, text, font):
    glyphs, _ = font
    for ch in text:
        g = glyphs.get(ord(ch))
        if not g:
            continue
        dwidth, (w, h, xo, yo), rows = g
        bits = (w + 7) // 8 * 8
        for r, row in enumerate(rows):
            y = baseline - yo - h + r
            for c in range(w):
                if row >> (bits - 1 - c) & 1:
                    px = x + xo + c
                    if 0 <= px < width and 0 <= y < len(canvas) // width:
                        canvas[y * width + px] = 0
        x += dwidth
    return x


def write_png(path, w, h, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * w:(y + 1) * w]) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main(argv):
    out, scale, faces = argv[0], 1, []
    args = argv[1:]
    if args[:1] == ["--scale"]:
        scale, args = int(args[1]), args[2:]
    for a in args:
        label, path = a.split("=", 1)
        faces.append((label, load_bdf(path)))
    sample = "Power Management  Self Check  Backlight < 50% >  0123"
    label_font = faces[0][1]
    width, line = 600, 20
    height = line * len(faces) + 4
    canvas = [255] * (width * height)
    for i, (label, font) in enumerate(faces):
        base = 4 + i * line + 13
        draw(canvas, width, 2, base, label, label_font)
        draw(canvas, width, 150, base, sample, font)
    big = [canvas[(y // scale) * width + x // scale] for y in range(height * scale)
           for x in range(width * scale)]
    write_png(out, width * scale, height * scale, big)


if __name__ == "__main__":
    main(sys.argv[1:])
