// What a paste may carry into a shell, and when the user must look at it first. Pure functions,
// shared by the terminal pane and by anything else that types outside text into a session.

/** How much of a held paste the review shows. */
export const PASTE_PREVIEW_CHARS = 2000;

// C0 controls other than TAB, LF and CR; DEL; C1 controls.
const UNSAFE_CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
// Everything stripped once line breaks are LF: the controls above and CR.
const STRIPPED_CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

/** The text holds a line break. */
export function isMultiline(text: string): boolean {
  return /[\r\n]/.test(text);
}

/** The text holds a control character other than TAB, CR and LF (ESC among them). */
export function hasUnsafeControls(text: string): boolean {
  return UNSAFE_CONTROL.test(text);
}

/**
 * Text as it may be typed into a terminal: line breaks (CR LF, CR, LF) become LF, and every other
 * C0 control but TAB, DEL and every C1 control are removed. Done before bracketed-paste wrapping, so
 * pasted text can neither end the bracket early nor send escape sequences of its own.
 */
export function stripPasteControls(text: string): string {
  return text.replace(/\r\n?/g, "\n").replace(STRIPPED_CONTROLS, "");
}

export interface PasteReviewInput {
  text: string;
  /** The preference that multi-line pastes are reviewed. */
  confirmMultiline: boolean;
}

export interface PasteReviewDecision {
  /** Hold the paste for review; once accepted it goes to the pane's own session only. */
  review: boolean;
  multiline: boolean;
  controls: boolean;
}

/**
 * Whether a paste is held for review. Multi-line text is held while the preference asks for it;
 * text with other control characters (ESC among them) is always held, so an escape sequence never
 * reaches a shell unseen. Anything else is typed at once and follows the keyboard targets,
 * broadcast included.
 */
export function pasteReviewDecision(input: PasteReviewInput): PasteReviewDecision {
  const multiline = input.confirmMultiline && isMultiline(input.text);
  const controls = hasUnsafeControls(input.text);
  return { review: multiline || controls, multiline, controls };
}

/** The part of a held paste the review shows: its first 2,000 characters, then "…" when longer. */
export function pastePreview(text: string): string {
  const characters = Array.from(text);
  if (characters.length <= PASTE_PREVIEW_CHARS) return text;
  return `${characters.slice(0, PASTE_PREVIEW_CHARS).join("")}…`;
}
