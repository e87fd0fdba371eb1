import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { host } from "../test/fixtures";
import { keyDown, mount, unmountAll } from "../test/render";
import { CommandPalette } from "./CommandPalette";

const hosts = [
  host({ id: "h1", label: "alpha", host: "10.1.0.1" }),
  host({ id: "h2", label: "beta", host: "10.2.0.1" }),
];

function Harness({ onImport }: { onImport(): void }) {
  const [open, setOpen] = useState(false);
  return (
    <CommandPalette
      open={open}
      onOpen={() => setOpen(true)}
      onClose={() => setOpen(false)}
      onOpenQuickConnect={() => {}}
      onAddHost={() => {}}
      onOpenSettings={() => {}}
      onOpenImport={onImport}
    />
  );
}

function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const itemIds = () => [...document.querySelectorAll<HTMLElement>('[data-testid="palette-item"]')].map((e) => e.dataset.itemId);
const selectedId = () => document.querySelector<HTMLElement>('[data-testid="palette-item"][aria-selected="true"]')?.dataset.itemId;

beforeEach(() => {
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null });
  useHostLibrary.setState({ hosts, folders: [], loading: false });
});
afterEach(() => unmountAll());

describe("command palette keys", () => {
  it("opens on typing, wraps with the arrows, runs with Enter and opens files with Shift+Enter", () => {
    const onImport = vi.fn();
    const view = mount(<Harness onImport={onImport} />);
    const input = view.get<HTMLInputElement>("palette-input");
    expect(view.get("search-field").textContent).toBe("Find hosts, tabs, or actions");
    type(input, "10.");
    expect(itemIds()).toEqual(["host-h1", "host-h2"]);
    expect(selectedId()).toBe("host-h1");
    keyDown(input, "ArrowUp");
    expect(selectedId()).toBe("host-h2");
    keyDown(input, "ArrowDown");
    expect(selectedId()).toBe("host-h1");
    keyDown(input, "Enter", { shiftKey: true });
    expect(view.byTestId("palette-results")).toBeNull();
    const opened = useTabStore.getState().tabs;
    expect(opened.map((t) => [t.hostId, t.viewMode])).toEqual([["h1", "files"]]);
    expect(input.value).toBe("");

    // Shift on an action runs it as usual; Escape closes and clears the query.
    type(input, "import ssh");
    keyDown(input, "Enter", { shiftKey: true });
    expect(onImport).toHaveBeenCalledTimes(1);
    type(input, "nothing-matches-this");
    expect(view.get("palette-results").textContent).toBe("No results");
    keyDown(input, "Escape");
    expect(view.byTestId("palette-results")).toBeNull();
    expect(input.value).toBe("");
  });
});
