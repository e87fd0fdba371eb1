import { describe, expect, it } from "vitest";
import { nextSelection } from "./useDirectoryListing";

describe("selection by click", () => {
  it.each<[string[], string, boolean, string[]]>([
    [["/a", "/b"], "/c", false, ["/c"]],
    [["/a"], "/a", false, ["/a"]],
    [["/a"], "/b", true, ["/a", "/b"]],
    [["/a", "/b"], "/a", true, ["/b"]],
    [[], "/a", true, ["/a"]],
  ])("%j then %s (additive %s)", (before, path, additive, after) => {
    expect([...nextSelection(new Set(before), path, additive)].sort()).toEqual(after);
  });
});
