// The one way the interface writes the clipboard.

import { errorText } from "./errorText";

/**
 * Writes a text to the clipboard. Resolves null once the clipboard holds it, otherwise the
 * failure's text: the clipboard's own refusal, or the error of reaching a clipboard that is not
 * there.
 */
export async function writeClipboard(text: string): Promise<string | null> {
  try {
    await navigator.clipboard.writeText(text);
    return null;
  } catch (failure) {
    return errorText(failure);
  }
}

/** Writes a text to the clipboard; false when there is no clipboard or it refused. */
export async function copyToClipboard(text: string): Promise<boolean> {
  return (await writeClipboard(text)) === null;
}
