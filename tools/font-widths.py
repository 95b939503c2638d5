#!/usr/bin/env python3
"""Prints the advance widths (1/1000 em) of the printable Latin-1 characters
of a TrueType font as a C++ initialiser, for the host graphics' fixed text
metrics (host/graphics_font.cc). Characters the font lacks get 0; the host
measures them as the average width. Usage: font-widths.py FONT.ttf"""
import struct
import sys


def tables(data):
    n = struct.unpack(">H", data[4:6])[0]
    out = {}
    for i in range(n):
        tag, _, off, length = struct.unpack(">4sIII", data[12 + 16 * i: 28 + 16 * i])
        out[tag.decode()] = (off, length)
    return out


def cmap4(data, off):
    # The first Unicode BMP subtable of format 4.
    n = struct.unpack(">H", data[off + 2: off + 4])[0]
    for i in range(n):
        pid, eid, sub = struct.unpack(">HHI", data[off + 4 + 8 * i: off + 12 + 8 * i])
        s = off + sub
        if struct.unpack(">H", data[s: s + 2])[0] == 4 and (pid, eid) in ((3, 1), (0, 3), (0, 4)):
            segx2 = struct.unpack(">H", data[s + 6: s + 8])[0]
            ends = struct.unpack(">%dH" % (segx2 // 2), data[s + 14: s + 14 + segx2])
            starts = struct.unpack(">%dH" % (segx2 // 2), data[s + 16 + segx2: s + 16 + 2 * segx2])
            deltas = struct.unpack(">%dh" % (segx2 // 2), data[s + 16 + 2 * segx2: s + 16 + 3 * segx2])
            ro_at = s + 16 + 3 * segx2
            ros = struct.unpack(">%dH" % (segx2 // 2), data[ro_at: ro_at + segx2])

            def glyph(c):
                for k, e in enumerate(ends):
                    if c <= e:
                        if c < starts[k]:
                            return 0
                        if ros[k] == 0:
                            return (c + deltas[k]) & 0xFFFF
                        at = ro_at + 2 * k + ros[k] + 2 * (c - starts[k])
                        g = struct.unpack(">H", data[at: at + 2])[0]
                        return (g + deltas[k]) & 0xFFFF if g else 0
                return 0
            return glyph
    raise SystemExit("no Unicode format-4 cmap")


def main():
    data = open(sys.argv[1], "rb").read()
    t = tables(data)
    upem = struct.unpack(">H", data[t["head"][0] + 18: t["head"][0] + 20])[0]
    nh = struct.unpack(">H", data[t["hhea"][0] + 34: t["hhea"][0] + 36])[0]
    hm = t["hmtx"][0]
    adv = [struct.unpack(">H", data[hm + 4 * i: hm + 4 * i + 2])[0] for i in range(nh)]
    glyph = cmap4(data, t["cmap"][0])
    rows = []
    for c in list(range(32, 127)) + list(range(160, 256)):
        g = glyph(c)
        w = round(adv[min(g, nh - 1)] * 1000 / upem) if g else 0
        rows.append(w)
    for i in range(0, len(rows), 16):
        print("    " + ", ".join("%4d" % w for w in rows[i: i + 16]) + ",")


main()
