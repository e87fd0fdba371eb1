import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BLINK_AFTER_ACTIVITY_MS, CursorBlink } from "./cursorBlink";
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
