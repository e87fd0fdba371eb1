// Controls over the browser environment that stores read when they are created.

import { vi } from "vitest";

/** Makes the browser report these preferred languages. */
export function stubLanguages(languages: readonly string[], language = languages[0] ?? ""): void {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages as string[]);
  vi.spyOn(navigator, "language", "get").mockReturnValue(language);
}

export interface SystemAppearance {
  /** Switches the system appearance and tells every listener of the media query. */
  set(mode: "light" | "dark"): void;
}

/** Replaces the light-scheme media query with one the test switches. */
export function stubSystemAppearance(initial: "light" | "dark"): SystemAppearance {
  let light = initial === "light";
  const listeners = new Set<() => void>();
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({
        media: query,
        get matches() {
          return query === "(prefers-color-scheme: light)" ? light : false;
        },
        addEventListener: (_: string, listener: () => void) => listeners.add(listener),
        removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
      }) as unknown as MediaQueryList,
  );
  return {
    set(mode) {
      light = mode === "light";
      for (const listener of [...listeners]) listener();
    },
  };
}

/**
 * Makes every local storage read and/or write throw, as a refused or broken storage does. Undo
 * with `vi.unstubAllGlobals()`.
 */
export function breakStorage({ reads = true, writes = true } = {}): void {
  const real = localStorage;
  const fail = () => {
    throw new DOMException("The operation is insecure.", "SecurityError");
  };
  const broken = {
    getItem: reads ? fail : (key: string) => real.getItem(key),
    setItem: writes ? fail : (key: string, value: string) => real.setItem(key, value),
    removeItem: writes ? fail : (key: string) => real.removeItem(key),
    clear: () => real.clear(),
    key: (index: number) => real.key(index),
    get length() {
      return real.length;
    },
  };
  vi.stubGlobal("localStorage", broken);
}
