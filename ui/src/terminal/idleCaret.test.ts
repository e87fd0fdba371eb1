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
    // What the terminal's own listener on the field finds when an event reaches it: the text, and
    // the selection as start-end.
    const seen: string[] = [];
    for (const type of ["keydown", "compositionstart", "beforeinput", "paste", "mousedown"]) {
      field.addEventListener(type, () =>
        seen.push(`${type}:${JSON.stringify(field.value)}@${field.selectionStart}-${field.selectionEnd}`),
      );
    }
    // Writes of the field's text. Each is a repaint of much more than the field in the engine, so
    // the use that wakes the field must not write it.
    let writes = 0;
    const text = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!;
    Object.defineProperty(field, "value", {
      get: () => text.get!.call(field),
      set: (value: string) => {
        writes += 1;
        text.set!.call(field, value);
      },
    });
    const caret = new IdleCaret(field, around, realTimers);
    return { field, around, caret, seen, writes: () => writes };
  }

  it("lets a key the input method handled (key code 229) be read from the field before it parks, even on a late page", () => {
    // The terminal reads such a key from the field's text on a zero-delay timer after the keydown;
    // the park is due a full quiet period after that keydown, so however late the page runs the
    // timers, the read comes first and finds the key, never the parked space.
    const { field, caret } = setup();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
    expect(caret.isParked).toBe(true);
    const read: string[] = [];
    field.addEventListener("keydown", () => {
      const before = field.value;
      setTimeout(() => read.push(field.value.replace(before, "")), 0);
    });
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "x", keyCode: 229, bubbles: true }));
    field.value += "x"; // what the input method commits
    // Both timers fall due in one late turn of the page.
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS * 3);
    expect(read).toEqual(["x"]);
    expect(caret.isParked).toBe(true);
  });

  it("takes the caret away from a focused, unused field and gives it back before any use reaches the terminal", () => {
    const { field, caret, seen, writes } = setup();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS - 1);
    expect(caret.isParked).toBe(false);
    vi.advanceTimersByTime(1);
    expect(caret.isParked).toBe(true);
    // A selection, not a caret: nothing for the engine to animate.
    expect([field.value, field.selectionStart, field.selectionEnd]).toEqual([" ", 0, 1]);

    // Each use, what the terminal's listener finds in the field when it comes, and what follows it
    // straight away. A key the terminal takes itself finds the space with the caret after it, and
    // the field's text is not written; anything an input method may act on finds the field empty.
    const plain = '" "@1-1';
    const empty = '""@0-0';
    const uses: [string, () => Event, string, (() => Event)?][] = [
      ["keydown", () => new KeyboardEvent("keydown", { key: "a", bubbles: true }), plain],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Enter", bubbles: true }), plain],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Process", keyCode: 229, bubbles: true }), empty],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Shift", keyCode: 16, bubbles: true }), empty],
      ["keydown", () => new KeyboardEvent("keydown", { key: "AltGraph", bubbles: true }), empty],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Dead", bubbles: true }), empty],
      [
        "compositionstart",
        () => new CompositionEvent("compositionstart", { bubbles: true }),
        empty,
        () => new CompositionEvent("compositionend", { data: "a", bubbles: true }),
      ],
      ["beforeinput", () => new InputEvent("beforeinput", { data: "a", bubbles: true }), empty],
      ["paste", () => new Event("paste", { bubbles: true }), empty],
      ["mousedown", () => new MouseEvent("mousedown", { bubbles: true }), empty],
    ];
    for (const [type, make, found, then] of uses) {
      // Parking a field that holds the space already does not write it again.
      const held = field.value;
      let written = writes();
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
      expect(caret.isParked).toBe(true);
      expect(writes() - written).toBe(held === " " ? 0 : 1);
      written = writes();
      field.dispatchEvent(make());
      expect(seen.at(-1)).toBe(`${type}:${found}`);
      expect(caret.isParked).toBe(false);
      expect(writes() - written).toBe(found === plain ? 0 : 1);
      if (then) field.dispatchEvent(then());
      // Each use starts the quiet period again.
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS - 1);
      expect(caret.isParked).toBe(false);
      vi.advanceTimersByTime(1);
    }
  });

  it("hands anything but a key the terminal takes an empty field also right after a plain key woke it", () => {
    // A letter and at once a dead key, or AltGr and the character it gives: the letter leaves the
    // space, and what comes next must not meet it. Under load the engine put an AltGr character
    // before that space and the next composition then took the space's place, so the terminal,
    // which reads a composition from the field's length at its start, found nothing and the
    // dead-key letter was lost.
    const otherUses: [string, () => Event][] = [
      ["keydown", () => new KeyboardEvent("keydown", { key: "Process", keyCode: 229, bubbles: true })],
      ["compositionstart", () => new CompositionEvent("compositionstart", { bubbles: true })],
      ["keydown", () => new KeyboardEvent("keydown", { key: "AltGraph", bubbles: true })],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Shift", keyCode: 16, bubbles: true })],
      ["keydown", () => new KeyboardEvent("keydown", { key: "Dead", bubbles: true })],
      ["beforeinput", () => new InputEvent("beforeinput", { data: "ä", bubbles: true })],
      ["paste", () => new Event("paste", { bubbles: true })],
      ["mousedown", () => new MouseEvent("mousedown", { bubbles: true })],
    ];
    for (const [type, make] of otherUses) {
      const { field, caret, seen } = setup();
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
      expect([caret.isParked, seen.at(-1)]).toEqual([false, 'keydown:" "@1-1']);
      field.dispatchEvent(make());
      expect(seen.at(-1)).toBe(`${type}:""@0-0`);
      caret.dispose();
      document.body.replaceChildren();
    }
  });

  it("leaves a field alone that is not focused or holds a composition in progress", () => {
    const unfocused = setup({ focus: false });
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS * 3);
    expect(unfocused.caret.isParked).toBe(false);
    expect(unfocused.field.value).toBe("");
    unfocused.caret.dispose();

    const { field, caret } = setup();
    field.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    field.value = "ni";
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS * 3);
    expect([caret.isParked, field.value]).toEqual([false, "ni"]);
    // The composition ends: its text is the terminal's to read at once, and the field parks only
    // after a quiet period.
    field.dispatchEvent(new CompositionEvent("compositionend", { data: "你", bubbles: true }));
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS - 1);
    expect([caret.isParked, field.value]).toEqual([false, "ni"]);
    vi.advanceTimersByTime(1);
    expect(caret.isParked).toBe(true);

    // A composition the focus took away is over too.
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    field.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    field.blur();
    field.focus();
    vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
    expect(caret.isParked).toBe(true);
  });

  it("parks a field that still holds text the terminal has taken, and hands the next key the space alone", () => {
    // What the engine leaves behind after typed spaces, up to the next Enter.
    for (const left of ["\u00a0", "\u00a0 \u00a0", "é"]) {
      const { field, caret, seen } = setup();
      field.value = left;
      vi.advanceTimersByTime(PARK_CARET_AFTER_MS);
      expect([caret.isParked, field.value, field.selectionStart, field.selectionEnd]).toEqual([true, " ", 0, 1]);
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "b", bubbles: true }));
      expect(seen.at(-1)).toBe('keydown:" "@1-1');
      caret.dispose();
      document.body.replaceChildren();
    }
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
    expect(seen.at(-1)).toBe('keydown:""@0-0');
  });
});
