import { afterEach, describe, expect, it, vi } from "vitest";
import { CLICK_WAIT_MS, keepKeysBeforeClick } from "./keysBeforeClick";

describe("keys typed just before a click", () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    document.body.replaceChildren();
  });

  function fields(typeOfFirst = "text") {
    const first = document.createElement("input");
    first.type = typeOfFirst;
    const second = document.createElement("input");
    document.body.append(first, second);
    stop = keepKeysBeforeClick(document);
    first.focus();
    const typed: string[] = [];
    first.addEventListener("input", () => typed.push(first.value));
    return { first, second, typed };
  }

  // Keys the window received before the press (their events made first) but handed to the page
  // after the press moved the focus.
  function keysBeforeClick(into: HTMLElement, inits: KeyboardEventInit[], change?: () => void) {
    const keys = inits.map((init) => new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    // The press comes later than every key.
    while (new Event("tick").timeStamp <= keys.at(-1)!.timeStamp);
    into.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    (into as HTMLInputElement).focus();
    change?.();
    for (const key of keys) into.dispatchEvent(key);
    return keys;
  }
  const keyBeforeClick = (into: HTMLElement, init: KeyboardEventInit, change?: () => void) =>
    keysBeforeClick(into, [init], change)[0];

  it("puts each late key's text into the field typed into, in order, and tells its owner", () => {
    const { first, second, typed } = fields();
    first.value = "Who";
    first.setSelectionRange(3, 3);
    const keys = keysBeforeClick(second, [" ", "a", "m", " ", "I"].map((key) => ({ key })));
    expect(keys.every((key) => key.defaultPrevented)).toBe(true);
    expect([first.value, second.value]).toEqual(["Who am I", ""]);
    expect(typed.at(-1)).toBe("Who am I");
  });

  // Each row: the key, what else happens, and the key stays with the field clicked.
  const stays: [string, KeyboardEventInit, ((f: { first: HTMLInputElement }) => void) | null][] = [
    ["a shortcut", { key: "a", ctrlKey: true }, null],
    ["a key an input method handles", { key: "Unidentified", keyCode: 229 }, null],
    ["Enter", { key: "Enter" }, null],
    ["a key after the field typed into went away", { key: "x" }, ({ first }) => first.remove()],
  ];
  it.each(stays)("leaves %s where the engine put it", (_name, init, change) => {
    const setup = fields();
    const key = keyBeforeClick(setup.second, init, change ? () => change(setup) : undefined);
    expect(key.defaultPrevented).toBe(false);
    expect(setup.first.value).toBe("");
  });

  it("leaves keys typed after the click in the field clicked", () => {
    const { first, second } = fields();
    second.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    second.focus();
    const key = new KeyboardEvent("keydown", { key: "x", bubbles: true, cancelable: true });
    second.dispatchEvent(key);
    expect([key.defaultPrevented, first.value]).toEqual([false, ""]);
  });

  it("leaves a key alone when the field typed into takes no text selection (a number)", () => {
    const { first, second } = fields("number");
    const key = keyBeforeClick(second, { key: "7" });
    expect([key.defaultPrevented, first.value]).toEqual([false, ""]);
  });
});

describe("a click on a button waits for the keys typed before it", () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  // A field typed into and a button whose action reads it; `keysFirst` keys made (typed) before the
  // press, which the window says came `gap` before it (null: it handed no key before the press).
  function form(keysFirst: string[], gap: "last key" | null = "last key", focused = true) {
    const field = document.createElement("input");
    const button = document.createElement("button");
    document.body.append(field, button);
    // Made a few milliseconds apart, as keys are typed.
    const after = (time: number) => {
      while (new Event("tick").timeStamp <= time + 3);
    };
    const keys: KeyboardEvent[] = [];
    for (const key of keysFirst) {
      after(keys.at(-1)?.timeStamp ?? -Infinity);
      keys.push(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    }
    after(keys.at(-1)?.timeStamp ?? -Infinity);
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    const asked = vi.fn(async () => (gap === null || keys.length === 0 ? null : press.timeStamp - keys.at(-1)!.timeStamp));
    stop = keepKeysBeforeClick(document, asked);
    if (focused) field.focus();
    const saved: string[] = [];
    button.addEventListener("click", () => saved.push(field.value));
    button.dispatchEvent(press);
    button.focus();
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    button.dispatchEvent(click);
    return { field, keys, saved, asked, click, send: (key: KeyboardEvent) => button.dispatchEvent(key) };
  }
  const settle = () => new Promise((go) => setTimeout(go, 5));

  it("holds the click until the last key typed before the press arrived, then acts with every key in the field", async () => {
    const { keys, saved, click, send } = form(["a", "b", "c"]);
    expect([click.defaultPrevented, saved]).toEqual([true, []]);
    send(keys[0]);
    send(keys[1]);
    await settle();
    expect(saved).toEqual([]);
    send(keys[2]);
    await settle();
    expect(saved).toEqual(["abc"]);
  });

  it("lets the click act once the window says no key came before the press", async () => {
    const { saved } = form(["a"], null);
    await settle();
    expect(saved).toEqual([""]);
  });

  it("acts after the longest wait when the key never arrives", async () => {
    const { saved } = form(["a"]);
    vi.useFakeTimers();
    await vi.advanceTimersByTimeAsync(CLICK_WAIT_MS - 10);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(saved).toEqual([""]);
  });

  it("leaves the click alone when no field had the focus at the press", async () => {
    const { saved, click, asked } = form(["a"], "last key", false);
    expect([click.defaultPrevented, saved, asked.mock.calls.length]).toEqual([false, [""], 0]);
  });

  it("gives the click to the button drawn in the old one's place while it waited", async () => {
    const { field, keys, saved } = form(["a"]);
    const redrawn = document.createElement("button");
    redrawn.addEventListener("click", () => saved.push(`redrawn:${field.value}`));
    document.querySelector("button")!.replaceWith(redrawn);
    document.elementFromPoint = () => redrawn;
    try {
      redrawn.dispatchEvent(keys[0]);
      await settle();
      expect(saved).toEqual(["redrawn:a"]);
    } finally {
      delete (document as { elementFromPoint?: unknown }).elementFromPoint;
    }
  });

  it("lets a later click through at once when the keys before its press have arrived", async () => {
    const { keys, saved, send } = form(["a"]);
    send(keys[0]);
    await settle();
    const again = new MouseEvent("click", { bubbles: true, cancelable: true });
    document.querySelector("button")!.dispatchEvent(again);
    expect([again.defaultPrevented, saved]).toEqual([false, ["a", "a"]]);
  });
});
