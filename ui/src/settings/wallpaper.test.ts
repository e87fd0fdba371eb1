import { describe, expect, it, vi } from "vitest";
import {
  detectWallpaperFormat,
  importWallpaper,
  scaledSize,
  WALLPAPER_ERRORS,
  WALLPAPER_FILL,
  WALLPAPER_JPEG_QUALITY,
  WALLPAPER_MAX_BYTES,
  type DecodedImage,
  type DrawingSurface,
  type ImageTools,
} from "./wallpaper";
import { isWallpaperDataUrl, WALLPAPER_MAX_DATA_URL_LENGTH } from "../models/wallpaperDataUrl";

const JPEG_HEAD = [0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1];
const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d];
const WEBP_HEAD = [..."RIFF"].map((c) => c.charCodeAt(0)).concat([0x24, 0, 0, 0], [..."WEBP"].map((c) => c.charCodeAt(0)));
const GIF_HEAD = [..."GIF89a"].map((c) => c.charCodeAt(0)).concat([1, 0, 1, 0, 0x80, 0]);

function file(head: number[], size = 64, name = "picture.jpg", type = "image/jpeg"): File {
  const bytes = new Uint8Array(size);
  bytes.set(head.slice(0, size));
  return new File([bytes], name, { type });
}

/** A blob that claims a size without holding the bytes, so huge files cost nothing. */
function sizedBlob(size: number, read = vi.fn()): Blob {
  return { size, slice: () => ({ arrayBuffer: read }), arrayBuffer: read } as unknown as Blob;
}

function dataUrl(length: number): string {
  const prefix = "data:image/jpeg;base64,";
  return prefix + "A".repeat(length - prefix.length);
}

interface FakeTools extends ImageTools {
  surfaces: { width: number; height: number; calls: string[] }[];
  decoded: Blob[];
  released: number;
}

function fakeTools(
  image: { width: number; height: number } | Error,
  encode: (width: number, height: number) => string = () => dataUrl(1000),
  withContext = true,
): FakeTools {
  const tools: FakeTools = {
    surfaces: [],
    decoded: [],
    released: 0,
    async decode(blob) {
      tools.decoded.push(blob);
      if (image instanceof Error) throw image;
      const decoded: DecodedImage = {
        ...image,
        source: {} as CanvasImageSource,
        release: () => {
          tools.released += 1;
        },
      };
      return decoded;
    },
    createSurface(width, height): DrawingSurface {
      const record = { width, height, calls: [] as string[] };
      tools.surfaces.push(record);
      return {
        context: withContext
          ? {
              fillStyle: "",
              fillRect(x, y, w, h) {
                record.calls.push(`fill ${this.fillStyle} ${x},${y},${w},${h}`);
              },
              drawImage(_image, x, y, w, h) {
                record.calls.push(`draw ${x},${y},${w},${h}`);
              },
            }
          : null,
        toDataURL(type, quality) {
          record.calls.push(`encode ${type} ${quality}`);
          return encode(width, height);
        },
      };
    },
  };
  return tools;
}

describe("detectWallpaperFormat", () => {
  it.each<[string, number[], string | null]>([
    ["JPEG", JPEG_HEAD, "image/jpeg"],
    ["PNG", PNG_HEAD, "image/png"],
    ["WebP", WEBP_HEAD, "image/webp"],
    ["GIF", GIF_HEAD, null],
    ["RIFF that is not WebP (a WAV file)", [..."RIFF"].map((c) => c.charCodeAt(0)).concat([0, 0, 0, 0], [..."WAVE"].map((c) => c.charCodeAt(0))), null],
    ["a PNG signature with one byte wrong", [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0b, 0, 0, 0, 0], null],
    ["only two JPEG bytes", [0xff, 0xd8, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0], null],
    ["fewer than 12 bytes", JPEG_HEAD.slice(0, 11), null],
    ["text", [..."hello world!"].map((c) => c.charCodeAt(0)), null],
  ])("%s", (_, head, expected) => {
    expect(detectWallpaperFormat(new Uint8Array(head))).toBe(expected);
  });
});

describe("scaledSize", () => {
  it.each<[number, number, number, { width: number; height: number }]>([
    [6000, 4000, 1600, { width: 1600, height: 1067 }],
    [4000, 6000, 1100, { width: 733, height: 1100 }],
    [800, 600, 1600, { width: 800, height: 600 }],
    [100000, 1, 760, { width: 760, height: 1 }],
  ])("%d × %d within %d", (width, height, longest, expected) => {
    expect(scaledSize(width, height, longest)).toEqual(expected);
  });
});

describe("isWallpaperDataUrl", () => {
  it.each<[string, unknown, boolean]>([
    ["a JPEG data URL", "data:image/jpeg;base64,/9j/4AAQ", true],
    ["upper-case letters", "DATA:IMAGE/JPEG;BASE64,/9J/4AAQ==", true],
    ["two padding characters", "data:image/jpeg;base64,QUI=", true],
    ["three padding characters", "data:image/jpeg;base64,QQ===", false],
    ["no payload", "data:image/jpeg;base64,", false],
    ["PNG", "data:image/png;base64,iVBO", false],
    ["not Base64", "data:image/jpeg,hello", false],
    ["a quote in the payload", 'data:image/jpeg;base64,AA")', false],
    ["a newline", "data:image/jpeg;base64,AA\nBB", false],
    ["the longest allowed", dataUrl(WALLPAPER_MAX_DATA_URL_LENGTH), true],
    ["one character longer", dataUrl(WALLPAPER_MAX_DATA_URL_LENGTH + 1), false],
    ["not a string", 42, false],
  ])("%s", (_, value, expected) => {
    expect(isWallpaperDataUrl(value)).toBe(expected);
  });
});

describe("importWallpaper", () => {
  it.each([
    ["13 MiB", 13 * 1024 * 1024],
    ["one byte over 12 MiB", WALLPAPER_MAX_BYTES + 1],
    ["11 bytes", 11],
    ["empty", 0],
  ])("refuses a %s file before reading it", async (_, size) => {
    const read = vi.fn();
    const tools = fakeTools({ width: 10, height: 10 });
    await expect(importWallpaper(sizedBlob(size, read), tools)).rejects.toThrow(WALLPAPER_ERRORS.size);
    expect(read).not.toHaveBeenCalled();
    expect(tools.decoded).toHaveLength(0);
  });

  it("accepts a file of exactly 12 MiB", async () => {
    const tools = fakeTools({ width: 10, height: 10 });
    const bytes = new Uint8Array(WALLPAPER_MAX_BYTES);
    bytes.set(JPEG_HEAD);
    await expect(importWallpaper(new Blob([bytes]), tools)).resolves.toMatch(/^data:image\/jpeg;base64,/);
  });

  it("refuses a GIF even when it is named and typed as a JPEG", async () => {
    const tools = fakeTools({ width: 10, height: 10 });
    await expect(importWallpaper(file(GIF_HEAD, 64, "cat.jpg", "image/jpeg"), tools)).rejects.toThrow(WALLPAPER_ERRORS.format);
    expect(tools.decoded).toHaveLength(0);
  });

  it.each([
    ["PNG", PNG_HEAD, "image/png"],
    ["WebP", WEBP_HEAD, "image/webp"],
    ["JPEG", JPEG_HEAD, "image/jpeg"],
  ])("decodes a %s as its real type whatever its name says", async (_, head, type) => {
    const tools = fakeTools({ width: 10, height: 10 });
    await importWallpaper(file(head, 64, "notes.txt", "text/plain"), tools);
    expect(tools.decoded[0]!.type).toBe(type);
    expect(tools.decoded[0]!.size).toBe(64);
  });

  it("reports a file that cannot be read", async () => {
    const read = vi.fn().mockRejectedValue(new Error("gone"));
    await expect(importWallpaper(sizedBlob(100, read), fakeTools({ width: 1, height: 1 }))).rejects.toThrow(
      WALLPAPER_ERRORS.read,
    );
  });

  it("reports an image that cannot be decoded", async () => {
    await expect(importWallpaper(file(PNG_HEAD), fakeTools(new Error("corrupt")))).rejects.toThrow(WALLPAPER_ERRORS.decode);
  });

  it.each([
    ["zero width", 0, 100],
    ["zero height", 100, 0],
    ["more than 40 million pixels", 8001, 5000],
  ])("refuses %s", async (_, width, height) => {
    const tools = fakeTools({ width, height });
    await expect(importWallpaper(file(PNG_HEAD), tools)).rejects.toThrow(WALLPAPER_ERRORS.dimensions);
    expect(tools.released).toBe(1);
  });

  it("accepts exactly 40 million pixels", async () => {
    await expect(importWallpaper(file(PNG_HEAD), fakeTools({ width: 8000, height: 5000 }))).resolves.toBeTruthy();
  });

  it("turns a 6000 × 4000 PNG into a JPEG 1600 pixels wide on an opaque background", async () => {
    const tools = fakeTools({ width: 6000, height: 4000 });
    const result = await importWallpaper(file(PNG_HEAD), tools);
    expect(result).toBe(dataUrl(1000));
    expect(tools.surfaces).toEqual([
      {
        width: 1600,
        height: 1067,
        calls: [`fill ${WALLPAPER_FILL} 0,0,1600,1067`, "draw 0,0,1600,1067", `encode image/jpeg ${WALLPAPER_JPEG_QUALITY}`],
      },
    ]);
    expect(tools.released).toBe(1);
  });

  it("tries 1100 and then 760 pixels when the larger encodings are too long", async () => {
    const tools = fakeTools({ width: 6000, height: 4000 }, (width) =>
      width > 760 ? dataUrl(WALLPAPER_MAX_DATA_URL_LENGTH + 1) : dataUrl(5000),
    );
    await expect(importWallpaper(file(PNG_HEAD), tools)).resolves.toBe(dataUrl(5000));
    expect(tools.surfaces.map(({ width, height }) => [width, height])).toEqual([
      [1600, 1067],
      [1100, 733],
      [760, 507],
    ]);
  });

  it("does not count an encoder that gives PNG instead of JPEG", async () => {
    const tools = fakeTools({ width: 100, height: 100 }, () => "data:image/png;base64,iVBORw0KGgo=");
    await expect(importWallpaper(file(JPEG_HEAD), tools)).rejects.toThrow(WALLPAPER_ERRORS.encode);
    expect(tools.surfaces).toHaveLength(3);
  });

  it("fails when no size fits", async () => {
    const tools = fakeTools({ width: 3000, height: 3000 }, () => dataUrl(WALLPAPER_MAX_DATA_URL_LENGTH + 10));
    await expect(importWallpaper(file(JPEG_HEAD), tools)).rejects.toThrow(WALLPAPER_ERRORS.encode);
    expect(tools.released).toBe(1);
  });

  it("fails when there is no 2D drawing surface", async () => {
    const tools = fakeTools({ width: 100, height: 100 }, undefined, false);
    await expect(importWallpaper(file(JPEG_HEAD), tools)).rejects.toThrow(WALLPAPER_ERRORS.canvas);
    expect(tools.released).toBe(1);
  });
});
