// The mode the permission dialog starts from, read from a listing's permission text, and the
// octal field's rule: an edit counts only when the field then holds exactly three octal digits.

export const DEFAULT_MODE = 0o644;
const BITS = [256, 128, 64, 32, 16, 8, 4, 2, 1];

export function modeFromPermissions(text: string | null | undefined): number {
  if (text === null || text === undefined || text === "") return DEFAULT_MODE;
  const trimmed = text.trim();
  if (/^[0-7]{3,4}$/.test(trimmed)) return parseInt(trimmed, 8) & 0o777;
  if (text.length >= 9) {
    const triplets = text.slice(-9);
    let mode = 0;
    for (let i = 0; i < 9; i += 1) if (triplets[i] !== "-") mode |= BITS[i]!;
    return mode;
  }
  return DEFAULT_MODE;
}

/** The mode after the octal field was edited to `text`; the current mode when it is not three octal digits. */
export function modeFromOctalField(text: string, current: number): number {
  return /^[0-7]{3}$/.test(text) ? parseInt(text, 8) : current;
}

export function octalText(mode: number): string {
  return (mode & 0o777).toString(8).padStart(3, "0");
}
