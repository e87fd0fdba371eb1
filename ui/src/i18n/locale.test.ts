import { describe, expect, it } from "vitest";
import { detectLocale, type LanguagePreferences } from "./locale";

describe("detectLocale", () => {
  it.each<[string, LanguagePreferences | undefined, "en" | "zh"]>([
    ["outside a browser", undefined, "en"],
    ["American English only", { languages: ["en-US"], language: "en-US" }, "en"],
    ["English first and Simplified Chinese second", { languages: ["en-US", "zh-CN"], language: "en-US" }, "zh"],
    ["Traditional Chinese", { languages: ["zh-TW"], language: "zh-TW" }, "zh"],
    ["Chinese in upper case", { languages: ["ZH-hans"], language: "ZH-hans" }, "zh"],
    ["bare zh", { languages: ["zh"] }, "zh"],
    ["an empty list falls back to the single language", { languages: [], language: "zh-CN" }, "zh"],
    ["an empty list and an English language", { languages: [], language: "en-GB" }, "en"],
    ["a missing list uses the single language", { language: "zh-SG" }, "zh"],
    ["neither list nor language", {}, "en"],
    ["zh only inside a tag does not count", { languages: ["en-zh", "fr"] }, "en"],
    ["the single language is ignored when the list has entries", { languages: ["fr-FR"], language: "zh-CN" }, "en"],
  ])("%s", (_, preferences, expected) => {
    expect(detectLocale(preferences)).toBe(expected);
  });
});
