import { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { attachComposedInput, isAltGraphPress } from "./composedInput";

// The events WebKitGTK gives the terminal's input field for one composed character, recorded in the
// real window: a commit without a start (GTK's IBus module, no IBus daemon), a dead key shown as a
// composition that ends empty before the character comes as a plain commit (GTK's own input
// method), and a composition that starts and ends with its text (an input method's preedit).
type Step = "keydown229" | "start" | "update" | "commit" | "end" | "endEmpty" | "key" | "altGr" | "enter";

const ORPHAN: Step[] = ["keydown229", "commit", "end"];
const DEAD_KEY_SHOWN: Step[] = ["keydown229", "start", "keydown229", "endEmpty", "keydown229", "commit"];
const COMPOSED: Step[] = ["keydown229", "start", "update", "keydown229", "commit", "end"];

describe("characters committed by an input method", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  // The test document's composition events leave out their text; the engine's carry it.
  const composition = (type: string, data: string) => {
    const event = new CompositionEvent(type, { bubbles: true });
    Object.defineProperty(event, "data", { value: data });
    return event;
  };

  function setup(guarded: boolean) {
    const around = document.createElement("div");
    document.body.appendChild(around);
    const terminal = new Terminal();
    terminal.open(around);
    const field = terminal.textarea!;
    field.focus();
    const sent: string[] = [];
    terminal.onData((data) => sent.push(data));
    const guard = guarded ? attachComposedInput(field, around, (text) => terminal.input(text)) : null;
    if (guarded) terminal.attachCustomKeyEventHandler((event) => !isAltGraphPress(event));

    const play = (steps: Step[], text: string) => {
      for (const step of steps) {
        if (step === "keydown229") {
          field.dispatchEvent(new KeyboardEvent("keydown", { key: "Unidentified", keyCode: 229, bubbles: true }));
        } else if (step === "start") {
          field.dispatchEvent(composition("compositionstart", ""));
        } else if (step === "update") {
          field.dispatchEvent(composition("compositionupdate", text));
        } else if (step === "commit") {
          const init = { data: text, inputType: "insertFromComposition", bubbles: true, composed: true };
          field.dispatchEvent(new InputEvent("beforeinput", init));
          field.value += text;
          field.dispatchEvent(new InputEvent("input", init));
        } else if (step === "altGr") {
          field.dispatchEvent(new KeyboardEvent("keydown", { key: "AltGraph", keyCode: 0, bubbles: true }));
          field.dispatchEvent(new KeyboardEvent("keyup", { key: "AltGraph", keyCode: 0, bubbles: true }));
        } else if (step === "enter") {
          field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true }));
        } else if (step === "endEmpty") {
          field.dispatchEvent(composition("compositionend", ""));
        } else if (step === "end") {
          field.dispatchEvent(composition("compositionend", text));
        } else {
          field.dispatchEvent(new KeyboardEvent("keydown", { key: text, keyCode: text.toUpperCase().charCodeAt(0), bubbles: true }));
        }
      }
      // The terminal reads the field on zero-delay timers after these events.
      vi.advanceTimersByTime(10);
    };
    return { terminal, field, sent, play, guard };
  }

  // Each row: the keys as the field saw them, and what the session must get.
  const rows: [string, [Step[], string][], string[]][] = [
    ["dead keys with no composition start", [[ORPHAN, "ê"], [ORPHAN, "ë"], [ORPHAN, "ë"]], ["ê", "ë", "ë"]],
    [
      "dead keys with no start, plain keys between",
      [[ORPHAN, "ê"], [["key"], "x"], [ORPHAN, "â"], [["key"], "x"]],
      ["ê", "x", "â", "x"],
    ],
    ["a composition that starts", [[COMPOSED, "你好"], [COMPOSED, "ë"]], ["你好", "ë"]],
    ["dead keys shown while composing", [[DEAD_KEY_SHOWN, "ê"], [DEAD_KEY_SHOWN, "ë"], [["key"], "x"]], ["ê", "ë", "x"]],
    [
      "a commit without a start after a dead key shown while composing",
      [[DEAD_KEY_SHOWN, "ê"], [ORPHAN, "ë"], [DEAD_KEY_SHOWN, "â"], [ORPHAN, "ü"]],
      ["ê", "ë", "â", "ü"],
    ],
    [
      "commits without a start after a composition that started",
      [[COMPOSED, "你好"], [ORPHAN, "é"], [ORPHAN, "ü"], [COMPOSED, "à"], [ORPHAN, "ü"]],
      ["你好", "é", "ü", "à", "ü"],
    ],
  ];

  // AltGr, then a dead key and a letter, then Enter: the Enter must not wait for a keypress that
  // never comes after a committed character.
  const afterAltGr: [string, Step[]][] = [
    ["without a start", ["altGr", ...ORPHAN, "enter"]],
    ["shown while composing", ["altGr", ...DEAD_KEY_SHOWN, "enter"]],
  ];
  it.each(afterAltGr)("sends the key after AltGr and a committed character: %s", (_name, steps) => {
    const { sent, play } = setup(true);
    play(steps, "ô");
    expect(sent.join("")).toBe("ô\r");
  });

  it.each(rows)("sends each character once: %s", (_name, keys, expected) => {
    const { sent, play } = setup(true);
    for (const [steps, text] of keys) play(steps, text);
    expect(sent).toEqual(expected);
  });

  it("is what keeps the terminal from sending earlier commits again", () => {
    // Without the guard the terminal's composition helper resends from a stale position.
    const { sent, play } = setup(false);
    for (const text of ["ê", "ë", "ë"]) play(ORPHAN, text);
    expect(sent.join("").length).toBeGreaterThan("êëë".length);
  });

  it("leaves the field as it was before the commit, and stops watching once disposed", () => {
    const { field, sent, play, guard } = setup(true);
    play(ORPHAN, "é");
    expect(field.value).toBe("");
    guard!.dispose();
    play(["start", "update", "commit", "end"], "ç");
    expect(sent).toEqual(["é", "ç"]);
  });
});
