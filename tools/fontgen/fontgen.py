#!/usr/bin/env python3
"""Encodes a BDF bitmap font into the u8g2 font format as a C++ source file.

The u8g2 format: a 23-byte header, then one record per glyph in code order. A record is the
character code, the distance in bytes to the next record (0 on the last), then a bit stream
(least significant bit first) holding the glyph's width, height, x offset, y offset and advance,
followed by the bitmap as run-length pairs (background run, foreground run), each pair followed by
one 1 bit per repetition and a terminating 0 bit. Signed fields are stored offset by 2^(bits-1).

Usage:
  fontgen.py --bdf FILE --name SYMBOL --first 32 --last 126 [--mode 0] --out FILE.cpp
  fontgen.py --bdf FILE --first 32 --last 126 --metrics     (print the metrics only)
"""
import argparse
import sys


class Glyph:
    def __init__(self, code, width, height, x_offset, y_offset, pitch, rows):
        self.code = code
        self.width = width
        self.height = height
        self.x_offset = x_offset
        self.y_offset = y_offset
        self.pitch = pitch
        self.rows = rows  # list of lists of 0/1, top row first


def parse_bdf(path):
    """Returns {code: Glyph} with each bitmap cropped to its set pixels."""
    glyphs = {}
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    i = 0
    font_bbx = (0, 0, 0, 0)
    while i < len(lines):
        words = lines[i].split()
        if not words:
            i += 1
            continue
        if words[0] == "FONTBOUNDINGBOX":
            font_bbx = tuple(int(v) for v in words[1:5])
        if words[0] == "STARTCHAR":
            code = -1
            dwidth = 0
            bbx = font_bbx
            bitmap = []
            i += 1
            while i < len(lines) and lines[i].split()[:1] != ["ENDCHAR"]:
                w = lines[i].split()
                if w and w[0] == "ENCODING":
                    code = int(w[1])
                elif w and w[0] == "DWIDTH":
                    dwidth = int(w[1])
                elif w and w[0] == "BBX":
                    bbx = tuple(int(v) for v in w[1:5])
                elif w and w[0] == "BITMAP":
                    i += 1
                    while lines[i].strip() != "ENDCHAR":
                        bitmap.append(lines[i].strip())
                        i += 1
                    break
                i += 1
            if code >= 0:
                glyphs[code] = crop(code, dwidth, bbx, bitmap)
        i += 1
    return glyphs


def crop(code, dwidth, bbx, bitmap):
    bw, bh, bx, by = bbx
    rows = []
    for r in range(bh):
        text = bitmap[r] if r < len(bitmap) else ""
        value = int(text, 16) if text else 0
        nbits = len(text) * 4
        rows.append([(value >> (nbits - 1 - c)) & 1 if c < nbits else 0 for c in range(bw)])
    set_rows = [r for r in range(bh) if any(rows[r])]
    set_cols = [c for c in range(bw) if any(rows[r][c] for r in range(bh))]
    if not set_rows:
        return Glyph(code, 0, 0, 0, 0, dwidth, [])
    top, bottom = set_rows[0], set_rows[-1]
    left, right = set_cols[0], set_cols[-1]
    cropped = [row[left:right + 1] for row in rows[top:bottom + 1]]
    height = bottom - top + 1
    # The BDF y offset is the bottom row's position relative to the baseline.
    y_offset = by + (bh - 1 - bottom)
    return Glyph(code, right - left + 1, height, bx + left, y_offset, dwidth, cropped)


def unsigned_bits(value):
    bits = 1
    while value >= (1 << bits):
        bits += 1
    return bits


def signed_bits(value):
    bits = 1
    while not (-(1 << (bits - 1)) <= value < (1 << (bits - 1))):
        bits += 1
    return bits


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.pos = 0

    def put(self, value, bits):
        for i in range(bits):
            if self.pos == 0:
                self.out.append(0)
            if (value >> i) & 1:
                self.out[-1] |= 1 << self.pos
            self.pos = (self.pos + 1) % 8


def run_pairs(glyph, zero_bits, one_bits):
    pixels = [p for row in glyph.rows for p in row]
    max_a, max_b = (1 << zero_bits) - 1, (1 << one_bits) - 1
    pairs, i = [], 0
    while i < len(pixels):
        a = 0
        while i < len(pixels) and pixels[i] == 0 and a < max_a:
            a += 1
            i += 1
        b = 0
        while i < len(pixels) and pixels[i] == 1 and b < max_b:
            b += 1
            i += 1
        pairs.append((a, b))
    return pairs


def encode_glyph(glyph, fields, zero_bits, one_bits):
    w = BitWriter()
    w.put(glyph.width, fields["w"])
    w.put(glyph.height, fields["h"])
    w.put(glyph.x_offset + (1 << (fields["x"] - 1)), fields["x"])
    w.put(glyph.y_offset + (1 << (fields["y"] - 1)), fields["y"])
    w.put(glyph.pitch + (1 << (fields["d"] - 1)), fields["d"])
    if glyph.width and glyph.height:
        pairs = run_pairs(glyph, zero_bits, one_bits)
        i = 0
        while i < len(pairs):
            w.put(pairs[i][0], zero_bits)
            w.put(pairs[i][1], one_bits)
            j = i + 1
            while j < len(pairs) and pairs[j] == pairs[i]:
                w.put(1, 1)
                j += 1
            w.put(0, 1)
            i = j
    return bytes(w.out)


def metrics(glyphs):
    drawn = [g for g in glyphs.values() if g.width and g.height]
    x0 = min(g.x_offset for g in drawn)
    x1 = max(g.x_offset + g.width for g in drawn)
    y0 = min(g.y_offset for g in drawn)
    y1 = max(g.y_offset + g.height for g in drawn)

    def ascent(code):
        g = glyphs.get(code)
        return g.height + g.y_offset if g else 0

    def descent(code):
        g = glyphs.get(code)
        return g.y_offset if g else 0

    return {
        "glyphs": len(glyphs),
        "bbox": (x1 - x0, y1 - y0, x0, y0),
        "ascent_A": ascent(ord("A")),
        "descent_g": descent(ord("g")),
        "ascent_paren": ascent(ord("(")),
        "descent_paren": descent(ord("(")),
    }


def s8(value):
    if not -128 <= value <= 127:
        sys.exit("fontgen: metric %d does not fit a signed byte" % value)
    return value & 0xFF


def encode_font(glyphs, mode):
    codes = sorted(glyphs)
    if not codes or codes[-1] > 255:
        sys.exit("fontgen: only 8-bit character codes are supported")
    gl = [glyphs[c] for c in codes]
    fields = {
        "w": unsigned_bits(max(g.width for g in gl)),
        "h": unsigned_bits(max(g.height for g in gl)),
        "x": max(signed_bits(g.x_offset) for g in gl),
        "y": max(signed_bits(g.y_offset) for g in gl),
        "d": max(signed_bits(g.pitch) for g in gl),
    }
    best = None
    for zero_bits in range(1, 8):
        for one_bits in range(1, 8):
            records = [encode_glyph(g, fields, zero_bits, one_bits) for g in gl]
            size = sum(len(r) + 2 for r in records)
            if max(len(r) + 2 for r in records) > 255:
                continue
            if best is None or size < best[0]:
                best = (size, zero_bits, one_bits, records)
    if best is None:
        sys.exit("fontgen: a glyph does not fit one record")
    _, zero_bits, one_bits, records = best
    m = metrics(glyphs)
    body = bytearray()
    offset_A = offset_a = 0
    for i, (g, rec) in enumerate(zip(gl, records)):
        if g.code == ord("A"):
            offset_A = len(body)
        if g.code == ord("a"):
            offset_a = len(body)
        size = len(rec) + 2
        body += bytes([g.code, 0 if i == len(gl) - 1 else size]) + rec
    bw, bh, bx, by = m["bbox"]
    header = bytes([
        len(gl), mode, zero_bits, one_bits,
        fields["w"], fields["h"], fields["x"], fields["y"], fields["d"],
        s8(bw), s8(bh), s8(bx), s8(by),
        s8(m["ascent_A"]), s8(m["descent_g"]), s8(m["ascent_paren"]), s8(m["descent_paren"]),
        offset_A >> 8, offset_A & 0xFF, offset_a >> 8, offset_a & 0xFF,
        0, 0,
    ])
    # The table of codes above 255 is empty: two zero bytes after the last record. They also
    # keep a decoder that reads one byte ahead inside the font data.
    end = len(body)
    header = header[:21] + bytes([end >> 8, end & 0xFF])
    return header + body + b"\x00\x00"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bdf", required=True)
    p.add_argument("--name")
    p.add_argument("--first", type=int, default=32)
    p.add_argument("--last", type=int, default=126)
    p.add_argument("--mode", type=int, default=0, help="bounding box mode written to the header")
    p.add_argument("--out")
    p.add_argument("--metrics", action="store_true")
    args = p.parse_args()
    glyphs = {c: g for c, g in parse_bdf(args.bdf).items() if args.first <= c <= args.last}
    if args.metrics:
        print(metrics(glyphs))
        return
    if not args.name or not args.out:
        sys.exit("fontgen: --name and --out are needed")
    data = encode_font(glyphs, args.mode)
    lines = ["// Generated by tools/fontgen from %s; do not edit." % args.bdf.split("/")[-1],
             "#include <stdint.h>", "",
             "extern const uint8_t %s[%d];" % (args.name, len(data)),
             "const uint8_t %s[%d] = {" % (args.name, len(data))]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
