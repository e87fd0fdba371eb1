import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BLINK_AFTER_ACTIVITY_MS, BLINK_PHASE_MS, blinkAllowed, CursorBlink, CursorFlash } from "./cursorBlink";
import { realTimers } from "./paneConnection";

describe("cursor blink", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  function setup() {
    const applied: boolean[] = [];
    const blink = new CursorBlink((on) => applied.push(on), realTimers);
    return { blink, applied, now: () => applied[applied.length - 1] };
  }

  it("blinks while the pane is used and rests solid once it is left alone", () => {
    const { blink, applied, now } = setup();
    expect(now()).toBe(false);
    blink.setAllowed(true);
    expect(now()).toBe(true);
    vi.advanceTimersByTime(BLINK_AFTER_ACTIVITY_MS - 1);
    blink.activity(); // a key restarts the period
    vi.advanceTimersByTime(BLINK_AFTER_ACTIVITY_MS - 1);
    expect(now()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(now()).toBe(false);
    blink.activity();
    expect(now()).toBe(true);
    // Each change is applied once, not on every key.
    expect(applied).toEqual([false, true, false, true]);
  });

  it("never blinks while the preference is off or the pane is hidden", () => {
    const { blink, applied } = setup();
    blink.setAllowed(false);
    blink.activity();
    vi.advanceTimersByTime(BLINK_AFTER_ACTIVITY_MS * 2);
    expect(applied).toEqual([false]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops at once, with no timer left, when hidden or disposed", () => {
    const { blink, now } = setup();
    blink.setAllowed(true);
    blink.setAllowed(false);
    expect(now()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    blink.setAllowed(true);
    blink.dispose();
    expect(now()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("cursor flash", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  function setup(canvasAtFirst: boolean) {
    let canvas = canvasAtFirst;
    const terminalBlink: boolean[] = [];
    const hidden: boolean[] = [];
    const flash = new CursorFlash(
      {
        canvas: () => canvas,
        setTerminalBlink: (on) => terminalBlink.push(on),
        setHidden: (h) => hidden.push(h),
      },
      realTimers,
    );
    return { flash, terminalBlink, hidden, attachCanvas: () => void (canvas = true) };
  }

  it("blinks a DOM-drawn cursor itself, one change a phase, and leaves it drawn when it stops", () => {
    const { flash, terminalBlink, hidden } = setup(false);
    flash.set(true);
    expect(flash.terminalBlinks).toBe(false);
    vi.advanceTimersByTime(BLINK_PHASE_MS * 4);
    expect(hidden).toEqual([true, false, true, false]);
    vi.advanceTimersByTime(BLINK_PHASE_MS);
    expect(hidden.at(-1)).toBe(true);
    // A key shows the cursor at once and starts the phase again.
    flash.kick();
    expect(hidden.at(-1)).toBe(false);
    vi.advanceTimersByTime(BLINK_PHASE_MS - 1);
    expect(hidden.at(-1)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(hidden.at(-1)).toBe(true);
    flash.set(false);
    expect(hidden.at(-1)).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(terminalBlink).toEqual([]);
    // Resting: keys change nothing and start no timer.
    const changes = hidden.length;
    flash.kick();
    vi.advanceTimersByTime(BLINK_PHASE_MS * 3);
    expect(hidden.length).toBe(changes);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("leaves the blinking to a canvas renderer, also one that takes over while the pane blinks", () => {
    const canvas = setup(true);
    canvas.flash.set(true);
    expect(canvas.flash.terminalBlinks).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    canvas.flash.kick();
    canvas.flash.set(false);
    expect(canvas.terminalBlink).toEqual([true, false]);
    expect(canvas.hidden).toEqual([]);

    const later = setup(false);
    later.flash.set(true);
    vi.advanceTimersByTime(BLINK_PHASE_MS);
    later.attachCanvas();
    vi.advanceTimersByTime(BLINK_PHASE_MS);
    expect(later.hidden).toEqual([true, false]);
    expect(later.terminalBlink).toEqual([true]);
    expect(later.flash.terminalBlinks).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    later.flash.dispose();
    expect(later.terminalBlink).toEqual([true, false]);
  });

  it("blinks only with the preference on, in a shown pane that has the keyboard", () => {
    const cases: [boolean, boolean, boolean, boolean][] = [
      [true, true, true, true],
      [false, true, true, false],
      [true, false, true, false],
      [true, true, false, false],
    ];
    for (const [preference, shown, focused, expected] of cases) {
      expect(blinkAllowed(preference, shown, focused)).toBe(expected);
    }
  });
});
