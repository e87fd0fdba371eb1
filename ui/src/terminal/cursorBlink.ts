// When the cursor of a pane blinks. Every blink is a repaint of the page, and under a software
// compositor a repaint of the whole window; a pane nobody types into would cost a steady slice of
// a core just to blink. So the cursor blinks (when the user wants it to) only while the pane is shown
// and for a while after the last key, output or focus, then rests solid until something happens:
// the same rule desktop text fields follow.

import type { Timers } from "./paneConnection";

/** How long the cursor keeps blinking after the last sign of use. */
export const BLINK_AFTER_ACTIVITY_MS = 10_000;

export class CursorBlink {
  private allowed = false;
  private blinking_ = false;
  private timer: unknown = null;

  constructor(
    /** Turns the terminal's own blinking on or off. */
    private readonly apply: (blink: boolean) => void,
    private readonly timers: Timers,
  ) {
    apply(false);
  }

  /** Whether the terminal blinks now. */
  get blinking(): boolean {
    return this.blinking_;
  }

  /** The preference and the pane's visibility: blinking is allowed only when both say so. */
  setAllowed(allowed: boolean): void {
    this.allowed = allowed;
    if (allowed) this.activity();
    else this.rest();
  }

  /** A key, some output or focus: blink (again) for a while. */
  activity(): void {
    if (!this.allowed) return;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.set(false);
    }, BLINK_AFTER_ACTIVITY_MS);
    this.set(true);
  }

  dispose(): void {
    this.rest();
  }

  private rest(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.set(false);
  }

  private set(blink: boolean): void {
    if (blink === this.blinking_) return;
    this.blinking_ = blink;
    this.apply(blink);
  }
}
