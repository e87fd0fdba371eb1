#!/usr/bin/env python3
"""Draws the application icon and writes every form the app and its packaging use.

    python3 tools/make_icons.py

The icon is a rounded tile in the title bar brand mark's gradient with a white prompt ("›_").
It is drawn here from its geometry, with nothing but the standard library, so that the same
shapes give the scalable SVG, the PNGs at each size, the Windows .ico, the macOS .icns and the
pixels compiled into the executable as its window icon:

    packaging/icons/icon.svg, 32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns
    src/webview/window_icons.inc   (32 x 32 RGBA pixels, and the 128 and 256 PNGs)

Run it again after changing the drawing; the outputs are checked in. With --check it writes
nothing and fails when a checked-in file differs from what the drawing gives (a test runs that).
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "packaging", "icons")
INCLUDE = os.path.join(ROOT, "src", "webview", "window_icons.inc")

# The brand mark's gradient, top left to bottom right.
STOPS = [(0.0, (0x38, 0xBD, 0xF8)), (0.6, (0x63, 0x66, 0xF1)), (1.0, (0xA8, 0x55, 0xF7))]
RADIUS = 0.22  # of the side
# The prompt, in units of the side: a chevron and an underscore, stroked with round ends.
STROKE = 0.095
CHEVRON = [(0.27, 0.30), (0.47, 0.50), (0.27, 0.70)]
UNDERSCORE = [(0.54, 0.70), (0.75, 0.70)]


def gradient(t):
    t = min(1.0, max(0.0, t))
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return STOPS[-1][1]


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = min(1.0, max(0.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    x, y = ax + t * dx - px, ay + t * dy - py
    return math.hypot(x, y)


def polyline_distance(px, py, points):
    return min(segment_distance(px, py, *a, *b) for a, b in zip(points, points[1:]))


def draw(size):
    """RGBA bytes of the icon at `size` x `size`, anti-aliased by distance to each edge."""
    out = bytearray(size * size * 4)
    radius = RADIUS * size
    half_stroke = STROKE * size / 2
    chevron = [(x * size, y * size) for x, y in CHEVRON]
    underscore = [(x * size, y * size) for x, y in UNDERSCORE]
    for y in range(size):
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            qx = max(radius - cx, cx - (size - radius), 0.0)
            qy = max(radius - cy, cy - (size - radius), 0.0)
            outside = math.hypot(qx, qy) - radius
            tile = min(1.0, max(0.0, 0.5 - outside))
            if tile == 0.0:
                continue
            glyph = min(polyline_distance(cx, cy, chevron), polyline_distance(cx, cy, underscore)) - half_stroke
            ink = min(1.0, max(0.0, 0.5 - glyph))
            base = gradient((cx + cy) / (2 * size))
            colour = [round(c + (255 - c) * ink) for c in base]
            i = (y * size + x) * 4
            out[i:i + 4] = bytes(colour + [round(255 * tile)])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon of PNG-compressed images: [(size, png bytes)]."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, body in images:
        side = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(body), offset + len(data))
        data += body
    return header + entries + data


def icns(images):
    """A macOS icon family of PNG entries: [(type, png bytes)]."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def svg():
    stops = "".join(f'<stop offset="{t:g}" stop-color="#{r:02x}{g:02x}{b:02x}"/>' for t, (r, g, b) in STOPS)
    path = lambda pts: "M" + " L".join(f"{x * 256:g} {y * 256:g}" for x, y in pts)  # noqa: E731
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs><linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">{stops}</linearGradient></defs>
  <rect width="256" height="256" rx="{RADIUS * 256:g}" fill="url(#tile)"/>
  <g fill="none" stroke="#fff" stroke-width="{STROKE * 256:g}" stroke-linecap="round" stroke-linejoin="round">
    <path d="{path(CHEVRON)}"/>
    <path d="{path(UNDERSCORE)}"/>
  </g>
</svg>
"""


def byte_array(name, data):
    lines = [", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24)]
    return f"constexpr std::uint8_t {name}[{len(data)}] = {{\n    " + ",\n    ".join(lines) + "};\n"


STALE = []


def png_rgba(data):
    """The pixels of a PNG this script wrote (RGBA, rows unfiltered), or None for anything else."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, idat, size = 8, b"", None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            size = struct.unpack(">II", data[pos + 8:pos + 16])
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    rows = zlib.decompress(idat)
    stride = size[0] * 4 + 1
    if any(rows[y * stride] != 0 for y in range(size[1])):
        return None
    return b"".join(rows[y * stride + 1:(y + 1) * stride] for y in range(size[1]))


def pixels_of(data):
    """What a file shows: the pixels of every PNG in it, in order, and the rest of its bytes; two
    zlib builds may compress the same pixels differently."""
    shown, rest, at = [], b"", 0
    while True:
        start = data.find(b"\x89PNG\r\n\x1a\n", at)
        if start < 0:
            return shown, rest + data[at:]
        end = data.find(b"IEND", start) + 8
        shown.append(png_rgba(data[start:end]))
        rest += data[at:start]
        at = end


def write(path, data, check):
    data = data.encode() if isinstance(data, str) else data
    if check:
        try:
            with open(path, "rb") as f:
                existing = f.read()
        except OSError:
            existing = None
        if path == INCLUDE:  # the compiled 32-pixel icon, then the PNG byte arrays by their pixels
            same = existing is not None and existing.split(b"kWindowIcon128Png")[0] == data.split(b"kWindowIcon128Png")[0]
        else:
            # Containers (.ico, .icns) also hold each image's length, which may differ by a few bytes.
            same = existing is not None and pixels_of(existing)[0] == pixels_of(data)[0] and (
                path.endswith((".ico", ".icns")) or pixels_of(existing)[1] == pixels_of(data)[1])
        if not same:
            STALE.append(os.path.relpath(path, ROOT))
        return
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {os.path.relpath(path, ROOT)}")


def main():
    check = "--check" in sys.argv[1:]
    os.makedirs(ICONS, exist_ok=True)
    pngs = {size: png(size, draw(size)) for size in (16, 32, 48, 128, 256, 512)}
    write(os.path.join(ICONS, "icon.svg"), svg(), check)
    write(os.path.join(ICONS, "32x32.png"), pngs[32], check)
    write(os.path.join(ICONS, "128x128.png"), pngs[128], check)
    write(os.path.join(ICONS, "128x128@2x.png"), pngs[256], check)
    write(os.path.join(ICONS, "icon.ico"), ico([(s, pngs[s]) for s in (16, 32, 48, 256)]), check)
    write(os.path.join(ICONS, "icon.icns"), icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]),
                                                  (b"ic08", pngs[256]), (b"ic09", pngs[512])]), check)
    write(INCLUDE, "// Generated by tools/make_icons.py from the icon's drawing; do not edit.\n"
                   "// The window icon at 32 x 32 (RGBA, row by row) and at 128 and 256 pixels (PNG).\n\n"
          + byte_array("kWindowIcon32Rgba", draw(32)) + "\n"
          + byte_array("kWindowIcon128Png", pngs[128]) + "\n"
          + byte_array("kWindowIcon256Png", pngs[256]), check)
    if STALE:
        print("make_icons: out of date: " + ", ".join(STALE) + " (run python3 tools/make_icons.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
