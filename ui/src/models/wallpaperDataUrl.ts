// What counts as a stored wallpaper: a Base64 JPEG data URL of bounded length. Anything else read
// back from storage, or offered by the import, is refused.

export const WALLPAPER_MAX_DATA_URL_LENGTH = 850_000;

const WALLPAPER_DATA_URL = /^data:image\/jpeg;base64,[a-z0-9+/]+={0,2}$/i;

export function isWallpaperDataUrl(value: unknown): value is string {
  return (
    typeof value === "string" && value.length <= WALLPAPER_MAX_DATA_URL_LENGTH && WALLPAPER_DATA_URL.test(value)
  );
}
