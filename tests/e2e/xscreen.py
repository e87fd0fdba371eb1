"""Screenshots read straight from Xvfb's screen, for a web view that WebDriver cannot photograph.

Without a GPU the app paints its web view without compositing, and WebKitWebDriver's screenshot
command then never answers. Xvfb started with `-fbdir DIR` keeps its screen as an XWD image in
DIR/Xvfb_screen0, memory-mapped and updated as the server draws; this module reads a rectangle of
it and encodes it as a PNG with the standard library only.
"""
import mmap
import os
import struct
import time
import zlib

XWD_FILE_VERSION = 7
XWD_Z_PIXMAP = 2
XWD_COLOR_SIZE = 12  # one colormap entry: pixel, red, green, blue, flags, pad
MSB_FIRST = 1


class ScreenFormatError(RuntimeError):
    pass


class Framebuffer:
    """The screen image Xvfb keeps in `path` (one screen's XWD file)."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            fields = struct.unpack(">25I", f.read(100))
        (header_size, version, pixmap_format, _depth, self.width, self.height, _xoffset, byte_order, _unit,
         _bit_order, _pad, bits_per_pixel, self.bytes_per_line, _visual_class, red_mask, green_mask, blue_mask,
         _bits_per_rgb, _colormap_entries, ncolors) = fields[:20]
        if version != XWD_FILE_VERSION or pixmap_format != XWD_Z_PIXMAP or bits_per_pixel not in (24, 32):
            raise ScreenFormatError(f"unsupported screen image: version {version}, format {pixmap_format}, "
                                    f"{bits_per_pixel} bits per pixel")
        self.pixel_bytes = bits_per_pixel // 8
        self.offset = header_size + ncolors * XWD_COLOR_SIZE
        # Where each colour channel sits within a pixel's bytes, for 8-bit channels on byte bounds.
        self.channels = []
        for mask in (red_mask, green_mask, blue_mask):
            shift = next((s for s in range(0, bits_per_pixel, 8) if mask == 0xFF << s), None)
            if shift is None:
                raise ScreenFormatError(f"unsupported colour mask {mask:#x}")
            index = shift // 8
            self.channels.append(self.pixel_bytes - 1 - index if byte_order == MSB_FIRST else index)

    def rgb(self, left, top, width, height):
        """The rectangle's pixels as packed RGB rows; the rectangle must lie on the screen."""
        if left < 0 or top < 0 or width <= 0 or height <= 0 or left + width > self.width or \
                top + height > self.height:
            raise ValueError(f"{width}x{height}+{left}+{top} is not on the {self.width}x{self.height} screen")
        with open(self.path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as screen:
            start = self.offset + left * self.pixel_bytes
            row_bytes = width * self.pixel_bytes
            raw = b"".join(screen[start + y * self.bytes_per_line:start + y * self.bytes_per_line + row_bytes]
                           for y in range(top, top + height))
        out = bytearray(width * height * 3)
        for i, channel in enumerate(self.channels):
            out[i::3] = raw[channel::self.pixel_bytes]
        return bytes(out)

    def settled_rgb(self, left, top, width, height, quiet=0.1, limit=3.0):
        """The rectangle once the server has stopped drawing into it for `quiet` seconds.

        The page's paint reaches the screen a frame or so after the page has painted, when the app's
        window draws it; the limit only bounds a rectangle that never rests (a busy terminal)."""
        end = time.monotonic() + limit
        pixels = self.rgb(left, top, width, height)
        since = time.monotonic()
        while time.monotonic() < end and time.monotonic() - since < quiet:
            time.sleep(0.02)
            now = self.rgb(left, top, width, height)
            if now != pixels:
                pixels, since = now, time.monotonic()
        return pixels


def png(width, height, rgb):
    """An 8-bit RGB PNG of packed RGB rows."""
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screen_file(fbdir):
    return os.path.join(fbdir, "Xvfb_screen0")
