import { describe, expect, it } from "vitest";
import {
  BEHAVIOUR_PRESETS,
  DEFAULT_CLIENT_PREFERENCES,
  matchingPreset,
  normalizePreferences,
  parseStoredPreferences,
  type ClientPreferences,
} from "./clientPreferences";

const defaults = { ...DEFAULT_CLIENT_PREFERENCES };

// For each field: values it accepts, and values that must fall back to the default.
const FIELD_CASES: [keyof ClientPreferences, unknown[], unknown[]][] = [
  ["scrollback", [2000, 5000, 30000], [4000, 0, -1, "10000", 10000.5, null, true]],
  ["cursor", ["bar", "underline"], ["Bar", "beam", "", 1]],
  ["blink", [false], ["false", 0, null]],
  ["fontFamily", ["fira-code", "system-mono", "menlo"], ["Fira Code", "jetbrains-mono ", "", 3]],
  ["fontWeight", [300, 500, 600], [450, 700, "400", 100]],
  ["fontWeightBold", [600, 800], [700.5, 900, 400, "700"]],
  ["drawBoldInBrightColors", [false], ["yes", 1]],
  ["lineHeight", [1.15, 1.35, 1.45], [1.2, 1.5, "1.25", 1]],
  ["letterSpacing", [0.5, 1], ["0.5", 2, -0.5, "1"]],
  ["terminalPadding", ["compact", "spacious"], ["Compact", "tight", 12]],
  ["confirmMultilinePaste", [false], [0, "true"]],
  ["copyOnSelect", [true], [1, "true"]],
  ["rightClickPaste", [true], ["on"]],
  ["sshAutoReconnect", [false], [null]],
  ["defaultView", ["terminal", "files"], ["Split", "both", ""]],
  ["showServerMetrics", [false], ["false"]],
  ["localFolder", ["/home/ada", "C:\\Users\\ada", "x".repeat(4096), ""], ["x".repeat(4097), "/tmp/\u0000evil", 42, null]],
  ["showHiddenFiles", [true], [1]],
  ["openTransferQueue", [false], ["no"]],
];

describe("normalizePreferences", () => {
  it.each([null, undefined, 3, "text", [], [1, 2], true])("gives the defaults for a value that is not an object: %j", (value) => {
    expect(normalizePreferences(value)).toEqual(defaults);
  });

  it("covers every field of the record in the table above", () => {
    expect(FIELD_CASES.map(([field]) => field).sort()).toEqual(Object.keys(defaults).sort());
  });

  describe.each(FIELD_CASES)("%s", (field, accepted, refused) => {
    it.each(accepted)("keeps %j", (value) => {
      expect(normalizePreferences({ [field]: value })[field]).toBe(value);
    });

    it.each(refused)("falls back to the default for %j", (value) => {
      const result = normalizePreferences({ ...defaults, [field]: value });
      expect(result[field]).toBe(defaults[field]);
      // The other fields are untouched by one bad field.
      expect(result).toEqual(defaults);
    });
  });

  it("drops unknown fields and writes the fields in the record's order", () => {
    const result = normalizePreferences({ zzz: 1, openTransferQueue: false, scrollback: 2000, __proto__x: true });
    expect(Object.keys(result)).toEqual(Object.keys(defaults));
    expect(result.openTransferQueue).toBe(false);
    expect(result.scrollback).toBe(2000);
  });

  it("keeps good fields beside bad ones", () => {
    const result = normalizePreferences({ cursor: "bar", fontWeight: 450, letterSpacing: "1", blink: false });
    expect(result).toEqual({ ...defaults, cursor: "bar", blink: false });
  });

  it("does not take fields from the prototype chain", () => {
    const inherited = Object.create({ cursor: "bar" }) as object;
    expect(normalizePreferences(inherited).cursor).toBe("block");
  });
});

describe("parseStoredPreferences", () => {
  it.each<[string, string | null, Partial<ClientPreferences>]>([
    ["nothing stored", null, {}],
    ["broken JSON", "{scrollback:", {}],
    ["a JSON text that is not an object", '"hello"', {}],
    ["a disallowed scrollback", '{"scrollback": 4000}', {}],
    ["letter spacing as text", '{"letterSpacing": "0.5"}', {}],
    ["a valid partial record", '{"cursor": "underline", "showHiddenFiles": true}', { cursor: "underline", showHiddenFiles: true }],
  ])("%s", (_, text, expected) => {
    expect(parseStoredPreferences(text)).toEqual({ ...defaults, ...expected });
  });
});

describe("matchingPreset", () => {
  it.each(Object.entries(BEHAVIOUR_PRESETS))("recognises %s", (id, preset) => {
    expect(matchingPreset({ ...defaults, ...preset })).toBe(id);
  });

  it("recognises none when one of the three values differs", () => {
    expect(matchingPreset({ ...defaults, ...BEHAVIOUR_PRESETS.logs, blink: true })).toBeNull();
  });

  it("has the everyday preset as the default", () => {
    expect(matchingPreset(defaults)).toBe("everyday");
  });
});
