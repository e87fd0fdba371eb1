// Turning a picked image file into a stored wallpaper: the file is checked by its size and its
// first bytes (never by its name or declared type), decoded, scaled down and re-encoded as a JPEG
// small enough to keep in local storage.

import { isWallpaperDataUrl } from "../models/wallpaperDataUrl";

export const WALLPAPER_MIN_BYTES = 12;
export const WALLPAPER_MAX_BYTES = 12 * 1024 * 1024;
export const WALLPAPER_MAX_PIXELS = 40_000_000;
/** Longest sides tried in turn until the encoded image is small enough. */
export const WALLPAPER_LONGEST_SIDES = [1600, 1100, 760] as const;
export const WALLPAPER_FILL = "#101419";
export const WALLPAPER_JPEG_QUALITY = 0.78;

export const WALLPAPER_ERRORS = Object.freeze({
  size: "Wallpaper must be under 12 MiB",
  format: "Unsupported wallpaper image format",
  read: "Unable to read wallpaper",
  decode: "Unable to decode wallpaper",
  dimensions: "Wallpaper dimensions are too large",
  canvas: "Image processing is unavailable",
  encode: "Unable to create a small wallpaper image",
});

export type WallpaperFormat = "image/jpeg" | "image/png" | "image/webp";

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function startsWith(bytes: Uint8Array, expected: readonly number[], offset = 0): boolean {
  return expected.every((value, index) => bytes[offset + index] === value);
}

function ascii(text: string): number[] {
  return [...text].map((char) => char.charCodeAt(0));
}

/** The image format named by a file's first 12 bytes, or null. */
export function detectWallpaperFormat(head: Uint8Array): WallpaperFormat | null {
  if (head.length < WALLPAPER_MIN_BYTES) return null;
  if (startsWith(head, [0xff, 0xd8, 0xff])) return "image/jpeg";
  if (startsWith(head, PNG_SIGNATURE)) return "image/png";
  if (startsWith(head, ascii("RIFF")) && startsWith(head, ascii("WEBP"), 8)) return "image/webp";
  return null;
}

/** The size of an image scaled so its longer side is at most `longest` (never enlarged), at least 1 × 1. */
export function scaledSize(width: number, height: number, longest: number): { width: number; height: number } {
  const scale = Math.min(1, longest / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export interface DecodedImage {
  width: number;
  height: number;
  source: CanvasImageSource;
  release(): void;
}

/** The 2D drawing calls the encoder makes. */
export interface DrawingContext {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, width: number, height: number): void;
  drawImage(image: CanvasImageSource, x: number, y: number, width: number, height: number): void;
}

export interface DrawingSurface {
  context: DrawingContext | null;
  toDataURL(type: string, quality: number): string;
}

/** Decoding and drawing, replaceable so the import can be tested without a real canvas. */
export interface ImageTools {
  decode(image: Blob): Promise<DecodedImage>;
  createSurface(width: number, height: number): DrawingSurface;
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// Images load from data: URLs only: the content security policy allows no blob: images.
async function decodeWithImageElement(image: Blob): Promise<DecodedImage> {
  const element = new Image();
  element.decoding = "async";
  element.src = await readAsDataUrl(image);
  await element.decode();
  return { width: element.naturalWidth, height: element.naturalHeight, source: element, release() {} };
}

export const browserImageTools: ImageTools = {
  async decode(image) {
    if (typeof createImageBitmap === "function") {
      try {
        const bitmap = await createImageBitmap(image);
        return { width: bitmap.width, height: bitmap.height, source: bitmap, release: () => bitmap.close() };
      } catch {
        // Some engines decode only some formats this way; the image element is the fallback.
      }
    }
    return decodeWithImageElement(image);
  },
  createSurface(width, height) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    return {
      context: canvas.getContext("2d", { alpha: false }),
      toDataURL: (type, quality) => canvas.toDataURL(type, quality),
    };
  },
};

async function readBytes(blob: Blob): Promise<Uint8Array<ArrayBuffer>> {
  try {
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    throw new Error(WALLPAPER_ERRORS.read);
  }
}

/**
 * Resolves to a wallpaper data URL made from the file, or rejects with one of `WALLPAPER_ERRORS`.
 * The size is checked before anything is read.
 */
export async function importWallpaper(file: Blob, tools: ImageTools = browserImageTools): Promise<string> {
  if (file.size < WALLPAPER_MIN_BYTES || file.size > WALLPAPER_MAX_BYTES) throw new Error(WALLPAPER_ERRORS.size);

  const format = detectWallpaperFormat(await readBytes(file.slice(0, WALLPAPER_MIN_BYTES)));
  if (!format) throw new Error(WALLPAPER_ERRORS.format);
  const typed = new Blob([await readBytes(file)], { type: format });

  let image: DecodedImage;
  try {
    image = await tools.decode(typed);
  } catch {
    throw new Error(WALLPAPER_ERRORS.decode);
  }
  try {
    const { width, height } = image;
    if (!(width > 0) || !(height > 0) || width * height > WALLPAPER_MAX_PIXELS) {
      throw new Error(WALLPAPER_ERRORS.dimensions);
    }
    for (const longest of WALLPAPER_LONGEST_SIDES) {
      const size = scaledSize(width, height, longest);
      const surface = tools.createSurface(size.width, size.height);
      const context = surface.context;
      if (!context) throw new Error(WALLPAPER_ERRORS.canvas);
      context.fillStyle = WALLPAPER_FILL;
      context.fillRect(0, 0, size.width, size.height);
      context.drawImage(image.source, 0, 0, size.width, size.height);
      let encoded: string;
      try {
        encoded = surface.toDataURL("image/jpeg", WALLPAPER_JPEG_QUALITY);
      } catch {
        continue;
      }
      if (isWallpaperDataUrl(encoded)) return encoded;
    }
    throw new Error(WALLPAPER_ERRORS.encode);
  } finally {
    image.release();
  }
}
