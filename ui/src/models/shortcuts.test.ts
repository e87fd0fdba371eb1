import { describe, expect, it } from "vitest";
import { shortcutAction, shortcutLabels, type ShortcutKey } from "./shortcuts";

function key(combo: string, code?: string): ShortcutKey {
  const parts = combo.split("+");
  const name = parts.pop()!;
  return {
    key: name,
    code,
    ctrlKey: parts.includes("Ctrl"),
    metaKey: parts.includes("Meta"),
    shiftKey: parts.includes("Shift"),
    altKey: parts.includes("Alt"),
  };
}

describe("shortcutAction", () => {
  it.each([
    // elsewhere than macOS
    ["Ctrl+,", false, "settings"],
    ["Ctrl+Shift+J", false, "assistant"],
    ["Ctrl+j", false, null],
    ["Ctrl+Shift+K", false, "palette"],
    ["Ctrl+Shift+T", false, "newLocalTab"],
    ["Ctrl+Shift+I", false, "broadcast"],
    ["Ctrl+Shift+D", false, "splitRight"],
    ["Ctrl+Alt+d", false, "splitDown"],
    ["Ctrl+Shift+W", false, "close"],
    ["Ctrl+t", false, null],
    ["Ctrl+w", false, null],
    ["Ctrl+d", false, null],
    ["Ctrl+Shift+,", false, null],
    ["Ctrl+Alt+Shift+D", false, null],
    ["Ctrl+Alt+Shift+T", false, null],
    ["Ctrl+Meta+Shift+T", false, null],
    ["Meta+t", false, null],
    // macOS
    ["Meta+,", true, "settings"],
    ["Meta+j", true, "assistant"],
    ["Meta+k", true, "palette"],
    ["Meta+t", true, "newLocalTab"],
    ["Meta+Shift+I", true, "broadcast"],
    ["Meta+d", true, "splitRight"],
    ["Meta+Shift+D", true, "splitDown"],
    ["Meta+w", true, "close"],
    ["Meta+i", true, null],
    ["Meta+Ctrl+t", true, null],
    ["Meta+Alt+t", true, null],
    ["Ctrl+Shift+T", true, null],
  ] as const)("reads %s (macOS %s) as %s", (combo, mac, action) => {
    expect(shortcutAction(key(combo), mac)).toBe(action);
  });

  it("goes by the physical key when the layout gives another character", () => {
    expect(shortcutAction(key("Ctrl+Alt+∂", "KeyD"), false)).toBe("splitDown");
    expect(shortcutAction(key("Meta+<", "Comma"), true)).toBe("settings");
  });
});

describe("shortcutLabels", () => {
  it.each([
    [true, { palette: "⌘K", newLocalTab: "⌘T", splitRight: "⌘D", splitDown: "⌘⇧D", assistant: "⌘J" }],
    [
      false,
      {
        palette: "Ctrl+Shift+K",
        newLocalTab: "Ctrl+Shift+T",
        splitRight: "Ctrl+Shift+D",
        splitDown: "Ctrl+Alt+D",
        assistant: "Ctrl+Shift+J",
      },
    ],
  ])("labels the shortcuts for macOS %s", (mac, labels) => {
    expect(shortcutLabels(mac)).toEqual(labels);
  });
});
