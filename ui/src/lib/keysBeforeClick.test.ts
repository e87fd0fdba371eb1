import { afterEach, describe, expect, it } from "vitest";
import { keepKeysBeforeClick } from "./keysBeforeClick";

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
