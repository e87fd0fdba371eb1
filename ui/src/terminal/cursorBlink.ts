// When the cursor of a pane blinks, and how. Every blink is a repaint of the page, and under a
// software compositor a repaint of the whole window; a pane nobody types into would cost a steady
// slice of a core just to blink. So the cursor blinks (when the user wants it to) only in the pane
// that has the keyboard, while it is shown, and for a while after the last key, output or focus,
// then rests solid until something happens: the same rule desktop text fields follow.
//
// The terminal's DOM renderer blinks its cursor with a CSS animation, which WebKit runs at the
// display's frame rate even though it changes twice a second: several times the cost of the whole
// idle page. So on that renderer the pane blinks the cursor itself, one class change on the
// cursor's own cell per phase (see CursorFlash); a canvas renderer keeps its own timer-driven blink.

import type { Timers } from "./paneConnection";

/** How long the cursor keeps blinking after the last sign of use. */
export const BLINK_AFTER_ACTIVITY_MS = 10_000;

/** A pane's cursor may blink when the user wants it to, the pane is shown and it has the keyboard. */
export function blinkAllowed(preference: boolean, shown: boolean, focused: boolean): boolean {
  return preference && shown && focused;
}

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

/** How long the cursor is drawn, and then left out, in one blink. */
export const BLINK_PHASE_MS = 600;

export interface FlashTarget {
  /** Whether a canvas renderer draws the terminal: it blinks the cursor itself, one cell a phase. */
  canvas(): boolean;
  /** The terminal's own blinking. */
  setTerminalBlink(on: boolean): void;
  /** Leaves the cursor out of the drawing (true) or draws it again. */
  setHidden(hidden: boolean): void;
}

/** Blinks one terminal's cursor while `set(true)`, by the cheapest means its renderer offers. */
export class CursorFlash {
  private on = false;
  private own = false;
  private hidden = false;
  private timer: unknown = null;

  constructor(
    private readonly target: FlashTarget,
    private readonly timers: Timers,
  ) {}

  /** Whether the terminal's own blinking is the one in use now. */
  get terminalBlinks(): boolean {
    return this.on && !this.own;
  }

  set(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    if (on) this.start();
    else this.stop();
  }

  /** A key or some output: the cursor shows at once and the phase starts again, as a typed
   * character never lands next to a missing cursor. */
  kick(): void {
    if (!this.own) return;
    this.show(false);
    this.schedule();
  }

  dispose(): void {
    this.set(false);
  }

  private start(): void {
    if (this.target.canvas()) {
      this.target.setTerminalBlink(true);
      return;
    }
    this.own = true;
    this.schedule();
  }

  private stop(): void {
    this.cancel();
    if (this.own) this.show(false);
    else this.target.setTerminalBlink(false);
    this.own = false;
  }

  private schedule(): void {
    this.cancel();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      // A canvas renderer took over meanwhile: hand the blinking to it.
      if (this.target.canvas()) {
        this.show(false);
        this.own = false;
        this.target.setTerminalBlink(true);
        return;
      }
      this.show(!this.hidden);
      this.schedule();
    }, BLINK_PHASE_MS);
  }

  private show(hidden: boolean): void {
    if (hidden === this.hidden) return;
    this.hidden = hidden;
    this.target.setHidden(hidden);
  }

  private cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
