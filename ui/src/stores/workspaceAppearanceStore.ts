// The workspace's wallpaper and the sidebar's share of the window width, kept in local storage.

import { create } from "zustand";
import { isWallpaperDataUrl } from "../models/wallpaperDataUrl";
import { readStored, removeStored, writeStored } from "../lib/storage";

export const WALLPAPER_IMAGE_KEY = "tarnwick_wallpaper_image";
export const WALLPAPER_STRENGTH_KEY = "tarnwick_wallpaper_strength";
export const SIDEBAR_RATIO_KEY = "tarnwick_sidebar_ratio";

export const MIN_WALLPAPER_STRENGTH = 8;
export const MAX_WALLPAPER_STRENGTH = 48;
export const DEFAULT_WALLPAPER_STRENGTH = 26;
export const MIN_SIDEBAR_RATIO = 0.04;
export const MAX_SIDEBAR_RATIO = 0.65;
export const DEFAULT_SIDEBAR_RATIO = 0.185;

export const INVALID_WALLPAPER_ERROR = "Invalid workspace wallpaper";

export interface Wallpaper {
  dataUrl: string;
  strength: number;
}

export interface WorkspaceAppearanceStore {
  wallpaper: Wallpaper | null;
  sidebarRatio: number;
  /** Throws "Invalid workspace wallpaper" for anything but a valid wallpaper data URL. */
  setWallpaper(dataUrl: string): void;
  setWallpaperStrength(strength: number): void;
  clearWallpaper(): void;
  setSidebarRatio(ratio: number, persist: boolean): void;
}

function finiteNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || value.trim() === "") return null;
  const parsed = Number(value);
  return Number.isFinite(parsed) ? parsed : null;
}

/** Rounded and kept within 8 to 48; 26 for anything that is not a number. */
export function normalizeWallpaperStrength(value: unknown): number {
  const number = finiteNumber(value);
  if (number === null) return DEFAULT_WALLPAPER_STRENGTH;
  return Math.min(MAX_WALLPAPER_STRENGTH, Math.max(MIN_WALLPAPER_STRENGTH, Math.round(number)));
}

/** Kept within 0.04 to 0.65; 0.185 for anything that is not a number. */
export function normalizeSidebarRatio(value: unknown): number {
  const number = finiteNumber(value);
  if (number === null) return DEFAULT_SIDEBAR_RATIO;
  return Math.min(MAX_SIDEBAR_RATIO, Math.max(MIN_SIDEBAR_RATIO, number));
}

function readWallpaper(): Wallpaper | null {
  const dataUrl = readStored(WALLPAPER_IMAGE_KEY);
  if (!isWallpaperDataUrl(dataUrl)) return null;
  return { dataUrl, strength: normalizeWallpaperStrength(readStored(WALLPAPER_STRENGTH_KEY)) };
}

export function createWorkspaceAppearanceStore() {
  return create<WorkspaceAppearanceStore>()((set, get) => ({
    wallpaper: readWallpaper(),
    sidebarRatio: normalizeSidebarRatio(readStored(SIDEBAR_RATIO_KEY)),
    setWallpaper(dataUrl) {
      if (!isWallpaperDataUrl(dataUrl)) throw new Error(INVALID_WALLPAPER_ERROR);
      const strength = get().wallpaper?.strength ?? DEFAULT_WALLPAPER_STRENGTH;
      writeStored(WALLPAPER_IMAGE_KEY, dataUrl);
      writeStored(WALLPAPER_STRENGTH_KEY, String(strength));
      set({ wallpaper: { dataUrl, strength } });
    },
    setWallpaperStrength(value) {
      const current = get().wallpaper;
      if (!current) return;
      const strength = normalizeWallpaperStrength(value);
      writeStored(WALLPAPER_STRENGTH_KEY, String(strength));
      set({ wallpaper: { ...current, strength } });
    },
    clearWallpaper() {
      removeStored(WALLPAPER_IMAGE_KEY);
      removeStored(WALLPAPER_STRENGTH_KEY);
      set({ wallpaper: null });
    },
    setSidebarRatio(value, persist) {
      const sidebarRatio = normalizeSidebarRatio(value);
      if (persist) writeStored(SIDEBAR_RATIO_KEY, String(sidebarRatio));
      set({ sidebarRatio });
    },
  }));
}

export const useWorkspaceAppearanceStore = createWorkspaceAppearanceStore();
