// Sizes as people read them, in 1024-based steps: whole numbers for bytes and from 10 of a unit
// up, one decimal below that. Terabytes are the largest unit: 1024 TB stays "1024 TB".

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes <= 0) return "0 B";
  // Counted up rather than taken from a logarithm, which lands just under a whole power of 1024.
  let index = 0;
  while (index < UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index += 1;
  const value = bytes / 1024 ** index;
  const text = value >= 10 || index === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${UNITS[index]}`;
}
