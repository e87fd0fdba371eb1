// Keys typed just before a click belong to the field they were typed into.
//
// The web engine hands the page one key at a time, each only once the page has finished with the
// one before, while a mouse press goes its own way. On a busy machine the keys typed just before a
// click then reach the page after the press has moved the focus, and land in the field clicked
// (" am I" at the front of the next field, "lab-ss" left in the one typed into). Each event carries
// the time the window received it, so a key whose time comes before the latest press was typed
// before it: its text goes to the field that had the focus then.
//
// A click on a button acts at once (a form saves), so those keys would come after the action. The
// window tells how long before its latest button press it handed the page the last key; a click on
// a button made while a field had the focus waits (a few seconds at most) until the page has seen that
// key, and then goes to the button again.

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

/** Asks the window how many milliseconds before its latest button press it handed the page the last key. */
export type KeyBeforePress = () => Promise<number | null>;

/** The longest a click waits for the keys typed before it: on a busy machine the page was seen to
 * get keys seconds after they were typed (a Save click held 6.2 s for its last key with every core
 * busy, and a wait of 5 s saved the label without it); a key that never comes holds its click no
 * longer. */
export const CLICK_WAIT_MS = 30_000;

// What a click acts on at once: its action waits for the keys typed before it.
const BUTTONS = 'button, [role="button"], input[type="submit"], input[type="button"]';

interface Press {
  time: number;
  field: TextField | null;
  /** The time of the last key typed before the press; null when none, undefined while asked. */
  keyAt?: number | null;
  asked?: Promise<void>;
}

/**
 * Watches `doc` for keys that arrive after a press they were typed before, and holds a click on a
 * button until the keys typed before it have arrived; returns the stop.
 */
export function keepKeysBeforeClick(doc: Document, keyBeforePress?: KeyBeforePress): () => void {
  const view = doc.defaultView ?? window;
  let press: Press | null = null;
  // The time of the latest key the page has seen, and the clicks waiting for a key.
  let lastKey = -Infinity;
  let waiting: { until: number; go: () => void }[] = [];
  // Clicks sent again after their wait, let through as they are.
  const resent = new WeakSet<Event>();

  const seen = (time: number) => time <= lastKey + 1;
  const onPress = (event: MouseEvent) => {
    // Caught on the way down, before the press moves the focus.
    const current: Press = { time: event.timeStamp, field: textField(doc.activeElement) };
    press = current;
    if (current.field === null || !keyBeforePress) return;
    current.asked = keyBeforePress().then(
      (gap) => {
        current.keyAt = gap === null ? null : current.time - gap;
      },
      () => {
        current.keyAt = null;
      },
    );
  };
  const onKey = (event: KeyboardEvent) => {
    lastKey = Math.max(lastKey, event.timeStamp);
    const ready = waiting.filter((w) => seen(w.until));
    waiting = waiting.filter((w) => !seen(w.until));
    // After this key has been handled (put into its field), so the action finds it there.
    for (const w of ready) view.setTimeout(w.go, 0);
    if (press === null || event.timeStamp >= press.time) return;
    const field = press.field;
    if (field === null || field === event.target || !field.isConnected || !typesText(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    typeInto(field, event.key);
  };
  const keyArrived = (until: number) =>
    new Promise<void>((go) => {
      if (seen(until)) return go();
      const entry = { until, go };
      waiting.push(entry);
      view.setTimeout(() => {
        waiting = waiting.filter((w) => w !== entry);
        go();
      }, CLICK_WAIT_MS);
    });
  const onClick = (event: MouseEvent) => {
    const current = press;
    if (resent.has(event) || current?.asked === undefined) return;
    const button = event.target instanceof Element ? event.target.closest(BUTTONS) : null;
    if (button === null || (current.keyAt !== undefined && (current.keyAt === null || seen(current.keyAt)))) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const again = new MouseEvent("click", event);
    void current.asked
      .then(() => (current.keyAt == null ? undefined : keyArrived(current.keyAt)))
      .then(() => {
        resent.add(again);
        // A button drawn anew while the click waited (the page went on rendering) is the one now
        // under the pointer; the click goes there rather than being lost with the old element.
        const target = button.isConnected ? event.target : doc.elementFromPoint?.(event.clientX, event.clientY)?.closest(BUTTONS);
        target?.dispatchEvent(again);
      });
  };
  doc.addEventListener("mousedown", onPress, true);
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("click", onClick, true);
  return () => {
    doc.removeEventListener("mousedown", onPress, true);
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("click", onClick, true);
  };
}
