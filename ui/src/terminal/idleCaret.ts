// The terminal takes its keys through a hidden text field that keeps the focus. While a field holds
// a caret, WebKit animates that caret on every display frame, and each frame costs the web process
// and the window a little, whether or not the caret blinks (the GTK blink settings do not stop it)
// or is even visible. Left alone on an idle pane, that was most of what the whole app cost.
//
// A field whose text is selected has no caret. So once nobody has typed, clicked or focused for a
// moment, the field is given one selected space to hold ("parked"); the first sign of use empties
// it again before the terminal sees the event. The field stays editable throughout, so input
// methods keep working.
//
// Except for a key the terminal takes itself (a letter, Enter, an arrow; no modifier on its own, no
// dead key, nothing an input method handles): that key only gets the caret back, after the space,
// and the space stays. Replacing or removing text the field holds has WebKit repaint far more than
// the field, a frame of some 30 ms on a pane of ordinary size right after the key, which made the
// first key after a pause echo several times slower than keys typed densely; moving the caret
// costs about what a typed key does. The terminal never reads the field for such a key.
//
// Anything an input method may act on finds the field empty, as it always did. With the space left
// in, a composition under an IBus daemon took the space's place, and the terminal, which reads a
// composition from the field's length at its start, lost its first character (a dead-key letter
// whole, the first character of a pinyin phrase). So anything but a key the terminal takes
// itself also takes back a space such a key left there just before: a modifier, a dead key, a key
// an input method takes (key code 229), a composition's start, text going in. Under load, after a
// letter left the space, the engine put the character of AltGr and a key before that space (where
// the caret was before the letter's wake moved it), and the next composition replaced the space.
//
// The field is not always empty when it goes quiet: the engine keeps some typed text in it that the
// terminal has already taken (a typed space stays behind as a no-break space until Enter), and a
// field that was left so kept its caret, and its cost, for good. So only a composition in progress
// keeps the caret; anything else in the field has been read by the time the quiet period is over
// and gives way to the selected space. That is also what keeps the field short: at most what was
// typed since the last quiet period, after the one space.

import type { Timers } from "./paneConnection";

/** How long the field keeps its caret after the last sign of use. While it has one, WebKit draws the
 * page at the display's rate; parking costs one repaint, and the next key takes the caret back. */
export const PARK_CARET_AFTER_MS = 500;

const PARKED_TEXT = " ";

// Events that mean the field is about to be used. They are caught on the way down, before the
// terminal's own listeners on the field read or change its text.
const USE_EVENTS = ["keydown", "compositionstart", "beforeinput", "paste", "pointerdown", "mousedown", "focusin"];

// Keys that act on the keys after them, or that an input method may take up.
const MODIFIER_OR_DEAD = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "Super", "Hyper", "CapsLock", "NumLock",
  "Fn", "Dead", "Compose", "Process", "Unidentified"]);

/** A key the terminal handles from its key event alone, leaving the field's text as it was. */
function takenByTerminal(event: Event): boolean {
  if (event.type !== "keydown") return false;
  const key = event as KeyboardEvent;
  return key.keyCode !== 229 && !key.isComposing && !MODIFIER_OR_DEAD.has(key.key);
}

export class IdleCaret {
  private timer: unknown = null;
  private parked = false;
  private composing = false;
  private readonly onUse = (event: Event) => {
    if (!takenByTerminal(event)) this.empty();
    this.wake();
  };
  private readonly onCompositionStart = () => {
    this.composing = true;
  };
  private readonly onCompositionEnd = () => {
    this.composing = false;
    this.wake();
  };
  private readonly onLeave = () => {
    this.cancel();
    if (this.parked) this.empty();
    // An input method gives up its composition with the focus, whether or not it says so.
    this.composing = false;
  };

  constructor(
    /** The field that takes the keys. */
    private readonly field: HTMLTextAreaElement,
    /** An element around the field whose capture phase sees its events first. */
    private readonly around: HTMLElement,
    private readonly timers: Timers,
  ) {
    for (const type of USE_EVENTS) around.addEventListener(type, this.onUse, true);
    around.addEventListener("compositionstart", this.onCompositionStart, true);
    around.addEventListener("compositionend", this.onCompositionEnd, true);
    field.addEventListener("blur", this.onLeave);
    if (this.focused()) this.schedule();
  }

  /** Whether the field holds its selected space now. */
  get isParked(): boolean {
    return this.parked;
  }

  /** Some use of the field: give it its caret back and start the quiet period again. */
  wake(): void {
    this.unpark();
    this.schedule();
  }

  dispose(): void {
    for (const type of USE_EVENTS) this.around.removeEventListener(type, this.onUse, true);
    this.around.removeEventListener("compositionstart", this.onCompositionStart, true);
    this.around.removeEventListener("compositionend", this.onCompositionEnd, true);
    this.field.removeEventListener("blur", this.onLeave);
    this.cancel();
    if (this.parked) this.empty();
  }

  private schedule(): void {
    this.cancel();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.park();
    }, PARK_CARET_AFTER_MS);
  }

  private cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private park(): void {
    // Only a focused field outside a composition: an unfocused one has no caret, and the text of a
    // composition is the input method's until it ends.
    if (this.parked || this.composing || !this.focused()) return;
    // A field that holds the space from the last park already is not written again: every write
    // of its text is a repaint.
    if (this.field.value !== PARKED_TEXT) this.field.value = PARKED_TEXT;
    this.field.setSelectionRange(0, PARKED_TEXT.length);
    this.parked = true;
  }

  private unpark(): void {
    if (!this.parked) return;
    this.parked = false;
    // The caret after the text, where the engine puts typed and composed text and where the
    // terminal's composition helper expects it; the text itself stays (see above).
    const end = this.field.value.length;
    if (this.field.selectionStart !== end || this.field.selectionEnd !== end) this.field.setSelectionRange(end, end);
  }

  /** Takes back the space a park left in the field, whether it is still parked or a key woke it;
   * anything else in the field is the user's, and a composition's text is the input method's. */
  private empty(): void {
    this.parked = false;
    if (!this.composing && this.field.value === PARKED_TEXT) this.field.value = "";
  }

  private focused(): boolean {
    return this.field.ownerDocument.activeElement === this.field;
  }
}
