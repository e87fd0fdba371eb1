// The pinned hosts: host ids in pinning order, kept in local storage. What is stored is read
// defensively: anything but a JSON array counts as no pins, and elements that are not texts are
// dropped, so a damaged value never breaks the sidebar.

import { readStored } from "../lib/storage";

export const PINNED_HOSTS_KEY = "tarnwick_pinned_hosts";

export function parsePinnedHosts(raw: string | null): string[] {
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((id): id is string => typeof id === "string");
}

export function readPinnedHosts(): string[] {
  return parsePinnedHosts(readStored(PINNED_HOSTS_KEY));
}

/** The list after toggling one id: removed when present, else appended. */
export function togglePinned(pins: readonly string[], id: string): string[] {
  return pins.includes(id) ? pins.filter((pin) => pin !== id) : [...pins, id];
}

/**
 * Stores the whole list. Unlike the other preferences a failed write is reported: the caller
 * keeps the old pins and tells the user, rather than showing a pin that a restart would lose.
 */
export function writePinnedHosts(pins: readonly string[]): void {
  localStorage.setItem(PINNED_HOSTS_KEY, JSON.stringify(pins));
}
