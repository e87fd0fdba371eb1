// The shell's own commands that the main window may call: its window controls and the native
// open dialog. The shell refuses every other built-in command.

import { callShell } from "./commands";
import type { OpenDialogOptions } from "./types";

/** The window this page runs in. */
export const appWindow = {
  show: () => callShell("window|show"),
  setFocus: () => callShell("window|set_focus"),
  close: () => callShell("window|close"),
  minimize: () => callShell("window|minimize"),
  toggleMaximize: () => callShell("window|toggle_maximize"),
  startDragging: () => callShell("window|start_dragging"),
  isFullscreen: () => callShell("window|is_fullscreen"),
  setFullscreen: (value: boolean) => callShell("window|set_fullscreen", { value }),
  isMaximized: () => callShell("window|is_maximized"),
  /** Draws the shell's native widgets (dropdowns, file choosers) in the dark or light variant. */
  setTheme: (theme: "dark" | "light") => callShell("window|set_theme", { theme }),
  /** How long before the latest button press the window handed the page its last key, or null. */
  keyBeforePress: () => callShell("window|key_before_press"),
};

/**
 * Shows the native open dialog. Resolves to null when the user cancels, otherwise to the chosen
 * path, or to the list of paths when `multiple` is set.
 */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return callShell("dialog|open", { options });
}

const EXTERNAL_URL_SCHEMES = new Set(["http:", "https:"]);

/** The URL in its parsed form when it is an http or https address; null for anything else. */
export function externalWebUrl(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  return EXTERNAL_URL_SCHEMES.has(parsed.protocol) ? parsed.href : null;
}

/**
 * Opens an http or https address in the system browser through the backend; the page itself never
 * navigates or opens windows. Any other scheme is refused without calling the backend. What is
 * opened is the parsed form of the address, so the backend gets exactly what was checked.
 */
export function openExternalUrl(url: string): Promise<void> {
  const checked = externalWebUrl(url);
  if (checked === null) return Promise.reject(new Error("Only http and https links can be opened"));
  return callShell("opener|open_url", { url: checked });
}
