// The terminal takes its keys through a hidden text field that keeps the focus. While a field holds
// a caret, WebKit animates that caret on every display frame, and each frame costs the web process
// and the window a little, whether or not the caret blinks (the GTK blink settings do not stop it)
// or is even visible. Left alone on an idle pane, that was most of what the whole app cost.
//
// A field whose text is selected has no caret. So once nobody has typed, clicked or focused for a
// moment, the field is given one selected space to hold ("parked"); the first sign of use empties
// it again before the terminal sees the event. The field stays editable throughout, so input
// methods keep working.

import type { Timers } from "./paneConnection";

/** How long the field keeps its caret after the last sign of use. */
export const PARK_CARET_AFTER_MS = 2_000;

const PARKED_TEXT = " ";

// Events that mean the field is about to be used. They are caught on the way down, before the
// terminal's own listeners on the field read or change its text.
const USE_EVENTS = ["keydown", "compositionstart", "beforeinput", "paste", "pointerdown", "mousedown", "focusin"];

export class IdleCaret {
  private timer: unknown = null;
  private parked = false;
  private readonly onUse = () => this.wake();
  private readonly onLeave = () => {
    this.cancel();
    this.unpark();
  };

  constructor(
    /** The field that takes the keys. */
    private readonly field: HTMLTextAreaElement,
    /** An element around the field whose capture phase sees its events first. */
    private readonly around: HTMLElement,
    private readonly timers: Timers,
  ) {
    for (const type of USE_EVENTS) around.addEventListener(type, this.onUse, true);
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
    this.field.removeEventListener("blur", this.onLeave);
    this.cancel();
    this.unpark();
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
    // Only a focused, empty field: an unfocused one has no caret, and text in it is a composition
    // or an input the terminal has not taken yet.
    if (this.parked || !this.focused() || this.field.value !== "") return;
    this.field.value = PARKED_TEXT;
    this.field.setSelectionRange(0, PARKED_TEXT.length);
    this.parked = true;
  }

  private unpark(): void {
    if (!this.parked) return;
    this.parked = false;
    if (this.field.value === PARKED_TEXT) this.field.value = "";
  }

  private focused(): boolean {
    return this.field.ownerDocument.activeElement === this.field;
  }
}
