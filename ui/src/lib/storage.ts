// Guarded access to the webview's local storage. Storage may be missing, full or refused (private
// mode, quota, a broken profile); every store treats a failed read as "nothing stored" and a failed
// write as a no-op, so the running interface keeps its in-memory state regardless.

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The stored text, or null when nothing is stored or storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores a text; failures are ignored. */
export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // The value stays in effect for this run only.
  }
}

/** Removes a stored value; failures are ignored. */
export function removeStored(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Nothing to do: the in-memory state has changed already.
  }
}
