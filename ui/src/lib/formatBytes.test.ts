import { describe, expect, it } from "vitest";
import { formatBytes } from "./formatBytes";

describe("formatBytes", () => {
  it.each([
    [undefined, "0 B"],
    [null, "0 B"],
    [Number.NaN, "0 B"],
    [0, "0 B"],
    [-5, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 - 1, "10.0 KB"],
    [10240, "10 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 ** 2, "1.0 MB"],
    [5.25 * 1024 ** 2, "5.3 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [512 * 1024 ** 3, "512 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024 TB"],
    [3 * 1024 ** 5, "3072 TB"],
  ])("%s bytes read %j", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});
