import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { host } from "../test/fixtures";
import { click, keyDown, mount, unmountAll } from "../test/render";
import { leavesOf, type PaneNode } from "../models/paneTree";
import SplitLayoutsPanel from "./SplitLayoutsPanel";

let now = 10_000;
beforeEach(() => {
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null });
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
});
afterEach(() => unmountAll());

function shape(node: PaneNode | undefined): string {
  if (!node) return "-";
  if (node.kind === "leaf") return node.title;
  return `${node.direction === "horizontal" ? "h" : "v"}(${shape(node.first)},${shape(node.second)})`;
}

const activeTab = () => useTabStore.getState().tabs.find((tab) => tab.id === useTabStore.getState().activeTabId)!;

describe("SplitLayoutsPanel", () => {
  it("says what to do without a tab showing panes", () => {
    const view = mount(<SplitLayoutsPanel onClose={() => {}} />);
    expect(view.get("split-layouts-empty").textContent).toBe("Open a terminal tab to arrange its panes.");
    expect(view.byTestId("split-layouts-split-right")).toBeNull();
  });

  it("splits the active pane, arranges by preset and reorders panes", () => {
    act(() => useTabStore.getState().openHostTab(host({ id: "a", label: "a" }), "terminal"));
    act(() => useTabStore.getState().splitActiveTabWithHost(host({ id: "b", label: "b" })));
    const view = mount(<SplitLayoutsPanel onClose={() => {}} />);
    click(view.get("split-layouts-split-down"));
    expect(shape(activeTab().splitTree)).toBe("h(a,v(b,b))");

    click(view.get("split-layouts-preset-rows"));
    expect(shape(activeTab().splitTree)).toBe("v(v(a,b),b)");

    const ups = () => [...document.querySelectorAll<HTMLButtonElement>('[data-testid="split-layouts-up"]')];
    const downs = () => [...document.querySelectorAll<HTMLButtonElement>('[data-testid="split-layouts-down"]')];
    expect(ups().map((button) => button.disabled)).toEqual([true, false, false]);
    expect(downs().map((button) => button.disabled)).toEqual([false, false, true]);
    expect(ups()[1]!.getAttribute("aria-label")).toBe("Move b earlier");
    click(ups()[1]!);
    expect(leavesOf(activeTab().splitTree).map((pane) => pane.title)).toEqual(["b", "a", "b"]);

    const selects = [...document.querySelectorAll<HTMLElement>('[data-testid="split-layouts-pane-select"]')];
    expect(selects.map((button) => button.getAttribute("aria-pressed"))).toEqual(["false", "false", "true"]);
    click(selects[0]!);
    expect(activeTab().activePaneId).toBe(leavesOf(activeTab().splitTree)[0]!.paneId);
  });

  it("offers no arrangement for a single pane and closes on Escape", () => {
    act(() => useTabStore.getState().openHostTab(host({ id: "a", label: "a" }), "terminal"));
    const onClose = vi.fn();
    const view = mount(<SplitLayoutsPanel onClose={onClose} />);
    expect(view.byTestId("split-layouts-preset-grid")).toBeNull();
    keyDown(view.get("split-layouts"), "Escape");
    expect(onClose).toHaveBeenCalled();
  });
});
