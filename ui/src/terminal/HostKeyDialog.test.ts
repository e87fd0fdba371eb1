import { describe, expect, it } from "vitest";
import { fingerprintGroups } from "./HostKeyDialog";

describe("fingerprint groups", () => {
  it.each([
    // A SHA-256 fingerprint: 43 digest characters in four even groups, none left alone.
    ["SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s", ["SHA256:", "uNiVztksCsD", "hcc0u9e8Buj", "QXVUpKZIDTM", "czCvj3tD2s"]],
    ["SHA256:abcdefghijkl", ["SHA256:", "abcdef", "ghijkl"]],
    ["SHA256:abc", ["SHA256:", "abc"]],
    ["nocolon0123456789ABCDEFG", ["nocolon0", "12345678", "9ABCDEFG"]],
  ])("%s", (fingerprint, groups) => {
    expect(fingerprintGroups(fingerprint)).toEqual(groups);
    expect(fingerprintGroups(fingerprint).join("")).toBe(fingerprint);
  });

  it("never leaves fewer than half a group on a piece of a long digest", () => {
    for (let length = 12; length <= 64; length += 1) {
      const groups = fingerprintGroups(`SHA256:${"x".repeat(length)}`).slice(1);
      expect(Math.min(...groups.map((group) => group.length))).toBeGreaterThanOrEqual(Math.floor(11 / 2));
    }
  });
});
