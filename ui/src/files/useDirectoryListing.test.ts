import { describe, expect, it } from "vitest";
import { ListingRequests, nextSelection } from "./useDirectoryListing";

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

describe("listing requests", () => {
  it("cancels the listing in flight when a newer one starts, and only that one", () => {
    const cancelled: string[] = [];
    const requests = new ListingRequests();
    const first = requests.begin(() => cancelled.push("first"));
    const second = requests.begin(() => cancelled.push("second"));
    expect(cancelled).toEqual(["first"]);
    expect(requests.settle(first)).toBe(false);
    expect(requests.settle(second)).toBe(true);
    // Answered: a later request has nothing to cancel.
    requests.begin(() => cancelled.push("third"));
    expect(cancelled).toEqual(["first"]);
  });

  it("cancels nothing that has already answered or cannot be cancelled", () => {
    const cancelled: string[] = [];
    const requests = new ListingRequests();
    const answered = requests.begin(() => cancelled.push("answered"));
    requests.settle(answered);
    requests.begin();
    requests.begin(() => cancelled.push("last"));
    expect(cancelled).toEqual([]);
  });

  it("cancels the listing in flight when the pane goes away and drops its late answer", () => {
    const cancelled: string[] = [];
    const requests = new ListingRequests();
    const request = requests.begin(() => cancelled.push("open"));
    requests.dispose();
    expect(cancelled).toEqual(["open"]);
    expect(requests.settle(request)).toBe(false);
    requests.dispose();
    expect(cancelled).toEqual(["open"]);
  });
});
