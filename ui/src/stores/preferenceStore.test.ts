import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_PREFERENCES_STORAGE_KEY, DEFAULT_CLIENT_PREFERENCES } from "../preferences/clientPreferences";
import { breakStorage } from "../test/environment";
import { createPreferenceStore } from "./preferenceStore";

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

const stored = () => JSON.parse(localStorage.getItem(CLIENT_PREFERENCES_STORAGE_KEY) ?? "null");

describe("preference store", () => {
  it("starts from the stored record, validated", () => {
    localStorage.setItem(CLIENT_PREFERENCES_STORAGE_KEY, JSON.stringify({ cursor: "bar", fontWeight: 450 }));
    expect(createPreferenceStore().getState().preferences).toEqual({ ...DEFAULT_CLIENT_PREFERENCES, cursor: "bar" });
  });

  it("merges a change over the record, stores the whole record in field order and publishes it", () => {
    const store = createPreferenceStore();
    const seen: unknown[] = [];
    store.subscribe((state) => seen.push(state.preferences));
    store.getState().update({ scrollback: 30000, cursor: "underline", blink: false });
    const expected = { ...DEFAULT_CLIENT_PREFERENCES, scrollback: 30000, cursor: "underline", blink: false };
    expect(store.getState().preferences).toEqual(expected);
    expect(Object.keys(stored())).toEqual(Object.keys(DEFAULT_CLIENT_PREFERENCES));
    expect(stored()).toEqual(expected);
    expect(seen).toEqual([expected]);
  });

  it("normalises an invalid change to the field's default", () => {
    const store = createPreferenceStore();
    store.getState().update({ cursor: "bar" });
    store.getState().update({ fontFamily: "comic-sans", localFolder: "/x\u0000y" } as never);
    expect(store.getState().preferences).toMatchObject({ cursor: "bar", fontFamily: "jetbrains-mono", localFolder: "" });
  });

  it("keeps changes in memory when storage fails", () => {
    breakStorage();
    const store = createPreferenceStore();
    expect(store.getState().preferences).toEqual(DEFAULT_CLIENT_PREFERENCES);
    store.getState().update({ showHiddenFiles: true });
    expect(store.getState().preferences.showHiddenFiles).toBe(true);
  });
});
