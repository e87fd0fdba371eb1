import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { breakStorage } from "../test/environment";
import {
  createWorkspaceAppearanceStore,
  INVALID_WALLPAPER_ERROR,
  normalizeSidebarRatio,
  normalizeWallpaperStrength,
  SIDEBAR_RATIO_KEY,
  WALLPAPER_IMAGE_KEY,
  WALLPAPER_STRENGTH_KEY,
} from "./workspaceAppearanceStore";

const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
const OTHER_JPEG = "data:image/jpeg;base64,/9j/2wBDAAMCAgI=";

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("normalizeWallpaperStrength", () => {
  it.each<[unknown, number]>([
    [null, 26],
    ["", 26],
    ["abc", 26],
    ["60", 48],
    ["7", 8],
    ["30.4", 30],
    ["30.5", 31],
    [" 12 ", 12],
    [Infinity, 26],
    [NaN, 26],
    [-5, 8],
    [48, 48],
  ])("%j reads as %d", (value, expected) => {
    expect(normalizeWallpaperStrength(value)).toBe(expected);
  });
});

describe("normalizeSidebarRatio", () => {
  it.each<[unknown, number]>([
    [null, 0.185],
    ["junk", 0.185],
    ["0.3", 0.3],
    ["0.9", 0.65],
    ["0.01", 0.04],
    [0.65, 0.65],
    [NaN, 0.185],
  ])("%j reads as %d", (value, expected) => {
    expect(normalizeSidebarRatio(value)).toBe(expected);
  });
});

describe("reading the stored appearance", () => {
  it.each<[string, Record<string, string>, { dataUrl: string; strength: number } | null]>([
    ["nothing stored", {}, null],
    ["a JPEG without strength gets 26", { [WALLPAPER_IMAGE_KEY]: JPEG }, { dataUrl: JPEG, strength: 26 }],
    ["a strength of 60 reads as 48", { [WALLPAPER_IMAGE_KEY]: JPEG, [WALLPAPER_STRENGTH_KEY]: "60" }, { dataUrl: JPEG, strength: 48 }],
    ["a PNG data URL is no wallpaper", { [WALLPAPER_IMAGE_KEY]: "data:image/png;base64,iVBORw0KGgo=" }, null],
    ["a strength alone is no wallpaper", { [WALLPAPER_STRENGTH_KEY]: "30" }, null],
    ["script text is no wallpaper", { [WALLPAPER_IMAGE_KEY]: 'data:image/jpeg;base64,AAAA");}body{x:url(' }, null],
    ["an oversized image is no wallpaper", { [WALLPAPER_IMAGE_KEY]: `data:image/jpeg;base64,${"A".repeat(850_000)}` }, null],
  ])("%s", (_, entries, expected) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    expect(createWorkspaceAppearanceStore().getState().wallpaper).toEqual(expected);
  });

  it("reads the sidebar ratio clamped, 0.185 when absent", () => {
    expect(createWorkspaceAppearanceStore().getState().sidebarRatio).toBe(0.185);
    localStorage.setItem(SIDEBAR_RATIO_KEY, "0.8");
    expect(createWorkspaceAppearanceStore().getState().sidebarRatio).toBe(0.65);
  });

  it("counts unreadable storage as nothing stored", () => {
    localStorage.setItem(WALLPAPER_IMAGE_KEY, JPEG);
    breakStorage();
    const state = createWorkspaceAppearanceStore().getState();
    expect(state.wallpaper).toBeNull();
    expect(state.sidebarRatio).toBe(0.185);
  });
});

describe("wallpaper actions", () => {
  it("refuses an invalid data URL and stores nothing", () => {
    const store = createWorkspaceAppearanceStore();
    expect(() => store.getState().setWallpaper("data:image/gif;base64,R0lGOD==")).toThrow(INVALID_WALLPAPER_ERROR);
    expect(store.getState().wallpaper).toBeNull();
    expect(localStorage.getItem(WALLPAPER_IMAGE_KEY)).toBeNull();
  });

  it("stores a new image with 26, then keeps the chosen strength when the image changes", () => {
    const store = createWorkspaceAppearanceStore();
    store.getState().setWallpaper(JPEG);
    expect(store.getState().wallpaper).toEqual({ dataUrl: JPEG, strength: 26 });
    store.getState().setWallpaperStrength(40.6);
    store.getState().setWallpaper(OTHER_JPEG);
    expect(store.getState().wallpaper).toEqual({ dataUrl: OTHER_JPEG, strength: 41 });
    expect(localStorage.getItem(WALLPAPER_IMAGE_KEY)).toBe(OTHER_JPEG);
    expect(localStorage.getItem(WALLPAPER_STRENGTH_KEY)).toBe("41");
    // What was stored reads back the same way.
    expect(createWorkspaceAppearanceStore().getState().wallpaper).toEqual({ dataUrl: OTHER_JPEG, strength: 41 });
  });

  it.each<[number, number]>([
    [100, 48],
    [1, 8],
    [Number.NaN, 26],
  ])("clamps a strength of %d to %d", (value, expected) => {
    const store = createWorkspaceAppearanceStore();
    store.getState().setWallpaper(JPEG);
    store.getState().setWallpaperStrength(value);
    expect(store.getState().wallpaper?.strength).toBe(expected);
  });

  it("ignores a strength while there is no wallpaper", () => {
    const store = createWorkspaceAppearanceStore();
    store.getState().setWallpaperStrength(30);
    expect(store.getState().wallpaper).toBeNull();
    expect(localStorage.getItem(WALLPAPER_STRENGTH_KEY)).toBeNull();
  });

  it("clears both stored values", () => {
    const store = createWorkspaceAppearanceStore();
    store.getState().setWallpaper(JPEG);
    store.getState().clearWallpaper();
    expect(store.getState().wallpaper).toBeNull();
    expect(localStorage.getItem(WALLPAPER_IMAGE_KEY)).toBeNull();
    expect(localStorage.getItem(WALLPAPER_STRENGTH_KEY)).toBeNull();
  });

  it("keeps the wallpaper in memory when storage refuses it", () => {
    breakStorage({ reads: false });
    const store = createWorkspaceAppearanceStore();
    store.getState().setWallpaper(JPEG);
    expect(store.getState().wallpaper?.dataUrl).toBe(JPEG);
  });
});

describe("setSidebarRatio", () => {
  it("stores the clamped ratio only when asked to persist", () => {
    const store = createWorkspaceAppearanceStore();
    store.getState().setSidebarRatio(0.3, false);
    expect(store.getState().sidebarRatio).toBe(0.3);
    expect(localStorage.getItem(SIDEBAR_RATIO_KEY)).toBeNull();
    store.getState().setSidebarRatio(0.99, true);
    expect(store.getState().sidebarRatio).toBe(0.65);
    expect(localStorage.getItem(SIDEBAR_RATIO_KEY)).toBe("0.65");
    store.getState().setSidebarRatio(Number.NaN, true);
    expect(store.getState().sidebarRatio).toBe(0.185);
  });
});
