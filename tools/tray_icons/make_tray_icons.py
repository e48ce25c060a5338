#!/usr/bin/env python3
"""Draws the eight tray icons (32 x 32 RGBA PNG) into resources/: a microphone in the panel's
foreground colour (light on dark panels, dark in the "_dark" variants for light themes),
with a red dot while recording, an amber dot while transcribing and an orange mark for the
warning. Run it again after changing a shape; the PNG files are committed."""
import math, os, struct, sys, zlib

SIZE = 32

def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * SIZE * 4:(y + 1) * SIZE * 4]) for y in range(SIZE))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)

def coverage(inside, x, y):
    n = 0
    for sy in range(4):
        for sx in range(4):
            if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4):
                n += 1
    return n / 16

def mic(px, py):
    # capsule
    if 12 <= px <= 20 and 5 <= py <= 19:
        if py < 9 and math.hypot(px - 16, py - 9) > 4: return False
        if py > 15 and math.hypot(px - 16, py - 15) > 4: return False
        return True
    # cradle arc
    d = math.hypot(px - 16, py - 15)
    if 6.6 <= d <= 8.4 and py >= 15: return True
    # stem and foot
    if 15 <= px <= 17 and 23 <= py <= 27: return True
    if 11 <= px <= 21 and 26.5 <= py <= 28: return True
    return False

def dot(cx, cy, r):
    return lambda px, py: math.hypot(px - cx, py - cy) <= r

def draw(fg, badge=None, warn=False):
    pix = [0] * (SIZE * SIZE * 4)
    layers = [(mic, fg)]
    if badge: layers.append((dot(25, 7, 5), badge))
    if warn: layers.append((lambda px, py: py >= 1 and py <= 12 and abs(px - 25) <= (py - 1) * 0.55 + 0.5, (245, 140, 30)))
    for y in range(SIZE):
        for x in range(SIZE):
            for shape, rgb in layers:
                a = coverage(shape, x, y)
                if a <= 0: continue
                i = (y * SIZE + x) * 4
                old_a = pix[i + 3] / 255
                new_a = a + old_a * (1 - a)
                for c in range(3):
                    pix[i + c] = int(round((rgb[c] * a + pix[i + c] * old_a * (1 - a)) / new_a)) if new_a else 0
                pix[i + 3] = int(round(new_a * 255))
    return pix

def main(out):
    os.makedirs(out, exist_ok=True)
    for suffix, fg in (("", (240, 240, 240)), ("_dark", (30, 30, 30))):
        png(f"{out}/tray_idle{suffix}.png", draw(fg))
        png(f"{out}/tray_recording{suffix}.png", draw(fg, badge=(229, 72, 77)))
        png(f"{out}/tray_transcribing{suffix}.png", draw(fg, badge=(240, 180, 41)))
        png(f"{out}/tray_idle_warning{suffix}.png", draw(fg, warn=True))

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../resources"))
