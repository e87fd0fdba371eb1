// Keys typed just before a click belong to the field they were typed into.
//
// The web engine hands the page one key at a time, each only once the page has finished with the
// one before, while a mouse press goes its own way. On a busy machine the keys typed just before a
// click then reach the page after the press has moved the focus, and land in the field clicked
// (" am I" at the front of the next field, "lab-ss" left in the one typed into). Each event carries
// the time the window received it, so a key whose time comes before the latest press was typed
// before it: its text goes to the field that had the focus then.

/** A field whose text a late key can be put into. */
type TextField = HTMLInputElement | HTMLTextAreaElement;

// Input types with a text selection (the others refuse `setRangeText`).
const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "tel", "password", "email"]);

function textField(element: Element | null): TextField | null {
  if (element instanceof HTMLTextAreaElement) {
    // The terminal's input field takes its keys through its own handlers, not as field text.
    return element.classList.contains("xterm-helper-textarea") ? null : element;
  }
  if (element instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(element.type)) return element;
  return null;
}

/** A key that types its own character (no shortcut, no input method at work). */
function typesText(event: KeyboardEvent): boolean {
  return (
    [...event.key].length === 1 &&
    !event.ctrlKey &&
    !event.metaKey &&
    !event.altKey &&
    !event.isComposing &&
    event.keyCode !== 229
  );
}

/** Puts `text` into `field` as typing does, so the field's owner (React) hears of it. */
function typeInto(field: TextField, text: string): void {
  if (field.readOnly || field.disabled) return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  field.setRangeText(text, start, end, "end");
  field.dispatchEvent(new InputEvent("input", { bubbles: true, data: text, inputType: "insertText" }));
}

/** Watches `doc` for keys that arrive after a press they were typed before; returns the stop. */
export function keepKeysBeforeClick(doc: Document): () => void {
  let press: { time: number; field: TextField | null } | null = null;

  const onPress = (event: MouseEvent) => {
    // Caught on the way down, before the press moves the focus.
    press = { time: event.timeStamp, field: textField(doc.activeElement) };
  };
  const onKey = (event: KeyboardEvent) => {
    if (press === null || event.timeStamp >= press.time) return;
    const field = press.field;
    if (field === null || field === event.target || !field.isConnected || !typesText(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    typeInto(field, event.key);
  };
  doc.addEventListener("mousedown", onPress, true);
  doc.addEventListener("keydown", onKey, true);
  return () => {
    doc.removeEventListener("mousedown", onPress, true);
    doc.removeEventListener("keydown", onKey, true);
  };
}
