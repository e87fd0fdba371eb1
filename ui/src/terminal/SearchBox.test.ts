import { describe, expect, it, vi } from "vitest";
import { clearSearchMarks } from "./SearchBox";

describe("closing the search", () => {
  it.each([
    ["the last match is selected", "needle", "needle", true],
    ["the match differs only in case (searches ignore case)", "Needle", "nEEDLE", true],
    ["the user selected something else", "needle", "other text", false],
    ["nothing was searched", "", "needle", false],
  ])("clears decorations, and the selection when %s", (_case, term, selected, cleared) => {
    const search = { findNext: vi.fn(), findPrevious: vi.fn(), clearDecorations: vi.fn() };
    const selection = { getSelection: () => selected, clearSelection: vi.fn() };
    clearSearchMarks(search, selection, term);
    expect(search.clearDecorations).toHaveBeenCalledTimes(1);
    expect(selection.clearSelection).toHaveBeenCalledTimes(cleared ? 1 : 0);
  });
});
