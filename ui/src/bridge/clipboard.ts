// The one way the interface writes the clipboard: through the shell, which sets the desktop's
// clipboard itself. The engine lets a page write the clipboard only while it handles the user's own
// gesture, and a click held for the keys typed before it (lib/keysBeforeClick.ts) reaches its
// button again without one: a Copy must copy however its click got there.

import { errorText } from "../lib/errorText";
import { callShell } from "./commands";

/**
 * Writes a text to the clipboard. Resolves null once the clipboard holds it, otherwise the
 * failure's text (outside the shell there is no clipboard to reach).
 */
export async function writeClipboard(text: string): Promise<string | null> {
  try {
    await callShell("clipboard|write_text", { text });
    return null;
  } catch (failure) {
    return errorText(failure);
  }
}

/** Writes a text to the clipboard; false when there is no clipboard or it refused. */
export async function copyToClipboard(text: string): Promise<boolean> {
  return (await writeClipboard(text)) === null;
}
