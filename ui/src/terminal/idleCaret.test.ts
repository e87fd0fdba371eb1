import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IdleCaret, PARK_CARET_AFTER_MS } from "./idleCaret";
import { realTimers } from "./paneConnection";

describe("idle caret", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  function setup({ focus = true } = {}) {
    const around = document.createElement("div");
    const field = document.createElement("textarea");
    around.appendChild(field);
    document.body.appendChild(around);
    if (focus) field.focus();
    // What the terminal's own listener on the field finds when an event reaches it.
    const seen: string[] = [];
    for (const type of ["keydown", "compositionstart", "beforeinput", "paste", "mousedown"]) {
      field.addEventListener(type, () => seen.push(`${type}:${JSON.stringify(field.value)}`));
    }
    const caret = new IdleCaret(field, around, realTimers);
    return { field, around, caret, seen };
  }

  it("takes the caret away from a focused, unused field and gives it back before any use reaches the terminal", () => {
    const { field, caret, seen } = setup();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS - 1);
    expect(caret.isParked).toBe(false);
    vi.advanceTimersByTime(1);
    expect(caret.isParked).toBe(true);
    // A selection, not a caret: nothing for the engine to animate.
    expect([field.value, field.selectionStart, field.selectionEnd]).toEqual([" ", 0, 1]);

    const uses: [string, () => Event][] = [
      ["keydown", () => new KeyboardEvent("keydown", { key: "a", bubbles: true })],
      ["compositionstart", () => new CompositionEvent("compositionstart", { bubbles: true })],
      ["beforeinput", () => new InputEvent("beforeinput", { data: "a", bubbles: true })],
      ["paste", () => new Event("paste", { bubbles: true })],
      ["mousedown", () => new MouseEvent("mousedown", { bubbles: true })],
    ];
    for (const [type, make] of uses) {
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
      expect(caret.isParked).toBe(true);
      field.dispatchEvent(make());
      expect(seen.at(-1)).toBe(`${type}:""`);
      expect(caret.isParked).toBe(false);
      // Each use starts the quiet period again.
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS - 1);
      expect(caret.isParked).toBe(false);
      vi.advanceTimersByTime(1);
    }
  });

  it("leaves a field alone that is not focused or holds text the terminal has not taken", () => {
    const unfocused = setup({ focus: false });
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS * 3);
    expect(unfocused.caret.isParked).toBe(false);
    expect(unfocused.field.value).toBe("");
    unfocused.caret.dispose();

    const composing = setup();
    composing.field.value = "ni";
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS * 3);
    expect(composing.caret.isParked).toBe(false);
    expect(composing.field.value).toBe("ni");
  });

  it("empties the field when it loses the focus or the terminal goes, with no timer left", () => {
    const { field, around, caret, seen } = setup();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
    field.blur();
    expect([caret.isParked, field.value]).toEqual([false, ""]);
    expect(vi.getTimerCount()).toBe(0);
    // Focus comes back: parked again after the quiet period.
    field.focus();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
    expect(caret.isParked).toBe(true);

    caret.dispose();
    expect([caret.isParked, field.value]).toEqual([false, ""]);
    expect(vi.getTimerCount()).toBe(0);
    around.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    expect(vi.getTimerCount()).toBe(0);
    expect(seen.at(-1)).toBe('keydown:""');
  });
});
