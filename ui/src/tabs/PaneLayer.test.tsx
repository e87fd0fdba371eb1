import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTabStore } from "../stores/tabStore";
import { host } from "../test/fixtures";
import { flush, keyDown, mount, unmountAll } from "../test/render";
import { useDockStore } from "./dockStore";
import { FilePaneLayer } from "./FilePaneLayer";
import { PaneLayer } from "./PaneLayer";
import { leavesOf } from "../models/paneTree";
import type { TerminalViewProps } from "../terminal/paneView";

// The terminal chunk is replaced by a marker that counts mounts, so the layer's own behaviour shows.
const mounts = vi.hoisted(() => ({ count: 0 }));
vi.mock("../terminal/TerminalView", async () => {
  const { useEffect } = await import("react");
  return {
    default: function FakeTerminalView(props: TerminalViewProps) {
      useEffect(() => {
        mounts.count += 1;
      }, []);
      return (
        <div
          data-testid="fake-terminal"
          data-pane-id={props.pane.paneId}
          data-tab-id={props.tabId}
          data-active={String(props.isActivePane)}
          data-visible={String(props.isTabVisible)}
          data-multiple={String(props.hasMultiplePanes)}
        />
      );
    },
  };
});

const WEB = host({ id: "h-web", label: "web" });
const DB = host({ id: "h-db", label: "db" });

let now = 10_000;
beforeEach(() => {
  mounts.count = 0;
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null, sftpSplitRatio: 0.56, broadcastEnabled: false });
  useDockStore.getState().clear();
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
});
afterEach(() => unmountAll());

function open(entry = WEB, view: "terminal" | "split" | "files" = "terminal") {
  act(() => useTabStore.getState().openHostTab(entry, view));
  const state = useTabStore.getState();
  return state.tabs.find((tab) => tab.id === state.activeTabId)!;
}

function connectAll(tabId: string) {
  const tab = useTabStore.getState().tabs.find((entry) => entry.id === tabId)!;
  act(() => {
    for (const pane of leavesOf(tab.splitTree)) useTabStore.getState().setPaneSessionId(pane.paneId, `s-${pane.paneId}`);
  });
}

const boxes = () => [...document.querySelectorAll<HTMLElement>('[data-testid="pane-box"]')];
const box = (paneId: string) => document.querySelector<HTMLElement>(`[data-testid="pane-box"][data-pane-id="${paneId}"]`)!;
const paneOf = (tabId: string) => leavesOf(useTabStore.getState().tabs.find((tab) => tab.id === tabId)!.splitTree)[0]!.paneId;

describe("PaneLayer", () => {
  it("keeps hidden tabs' panes mounted, invisible and inert, and never remounts them on switching", async () => {
    mount(<PaneLayer />);
    const web = open(WEB);
    const db = open(DB);
    await flush();
    const webBox = box(paneOf(web.id));
    expect(webBox.style.visibility).toBe("hidden");
    expect(webBox.hasAttribute("inert")).toBe(true);
    expect(webBox.getAttribute("aria-hidden")).toBe("true");
    expect(webBox.hasAttribute("data-dock-tab-id")).toBe(false);
    expect(box(paneOf(db.id)).style.visibility).toBe("visible");
    expect(box(paneOf(db.id)).getAttribute("data-dock-pane-id")).toBe(paneOf(db.id));
    expect(mounts.count).toBe(2);

    act(() => useTabStore.getState().setActiveTab(web.id));
    act(() => useTabStore.getState().setActiveTab(null));
    act(() => useTabStore.getState().setActiveTab(db.id));
    expect(box(paneOf(web.id))).toBe(webBox);
    expect(mounts.count).toBe(2);
  });

  it("mounts a files tab's panes when it first shows them and keeps them when it returns to files", async () => {
    mount(<PaneLayer />);
    const tab = open(WEB, "files");
    await flush();
    expect(boxes()).toHaveLength(0);
    act(() => useTabStore.getState().setTabViewMode(tab.id, "terminal"));
    await flush();
    expect(boxes()).toHaveLength(1);
    const first = boxes()[0];
    act(() => useTabStore.getState().setTabViewMode(tab.id, "files"));
    expect(boxes()).toEqual([first]);
    expect(first!.style.visibility).toBe("hidden");
    expect(mounts.count).toBe(1);
  });

  it("keeps a pane's terminal mounted when its tab is docked into another", async () => {
    mount(<PaneLayer />);
    const web = open(WEB);
    const db = open(DB);
    connectAll(web.id);
    connectAll(db.id);
    await flush();
    const webPane = paneOf(web.id);
    const before = box(webPane).querySelector('[data-testid="fake-terminal"]');
    act(() => {
      expect(useTabStore.getState().dockSshTab(web.id, db.id, "left")).toBe(true);
    });
    const after = box(webPane).querySelector('[data-testid="fake-terminal"]');
    expect(after).toBe(before);
    expect(after!.getAttribute("data-tab-id")).toBe(db.id);
    expect(after!.getAttribute("data-multiple")).toBe("true");
    expect(mounts.count).toBe(2);
    expect(box(webPane).style.left).toBe("0%");
    expect(box(webPane).style.width).toBe("50%");
  });

  it("places the panes in the share left of the file browser in split view", async () => {
    mount(<PaneLayer />);
    const tab = open(WEB, "split");
    await flush();
    const width = () => parseFloat(box(paneOf(tab.id)).style.width);
    expect(width()).toBeCloseTo(56);
    act(() => useTabStore.getState().setSftpSplitRatio(0.4));
    expect(width()).toBeCloseTo(40);
  });

  it("draws the active tab's dividers and moves them with the arrow keys", async () => {
    const view = mount(<PaneLayer />);
    const tab = open(WEB);
    act(() => useTabStore.getState().splitPane(tab.id, paneOf(tab.id), "vertical"));
    await flush();
    const divider = view.get("split-divider");
    expect(divider.getAttribute("role")).toBe("separator");
    expect(divider.getAttribute("aria-valuenow")).toBe("50");
    expect(divider.getAttribute("aria-label")).toBe("Resize split panes");
    keyDown(divider, "ArrowDown");
    expect(view.get("split-divider").getAttribute("aria-valuenow")).toBe("55");
    keyDown(view.get("split-divider"), "ArrowLeft");
    expect(view.get("split-divider").getAttribute("aria-valuenow")).toBe("55");
    act(() => useTabStore.getState().setActiveTab(null));
    expect(view.byTestId("split-divider")).toBeNull();
  });

  it("shows the docking overlay over the active tab's panes while a dockable tab is dragged", async () => {
    const view = mount(<PaneLayer />);
    const web = open(WEB);
    const db = open(DB);
    connectAll(web.id);
    connectAll(db.id);
    await flush();
    expect(view.byTestId("dock-overlay")).toBeNull();
    act(() => useDockStore.getState().start(web.id));
    expect(document.querySelectorAll('[data-testid="dock-overlay"]')).toHaveLength(1);
    act(() => useDockStore.getState().preview({ tabId: db.id, paneId: paneOf(db.id), side: "bottom" }));
    expect(view.get("dock-highlight").getAttribute("data-side")).toBe("bottom");
    expect(view.get("dock-label-bottom").className).toContain("font-semibold");
    act(() => useDockStore.getState().clear());
    expect(view.byTestId("dock-overlay")).toBeNull();
  });
});

describe("FilePaneLayer", () => {
  it("shows the active tab's file session beside the panes with a divider, and lists docked file sessions", async () => {
    const view = mount(<FilePaneLayer />);
    const web = open(WEB, "split");
    const db = open(DB, "split");
    connectAll(web.id);
    connectAll(db.id);
    expect(view.get("files-divider").getAttribute("aria-valuenow")).toBe("56");
    keyDown(view.get("files-divider"), "ArrowRight");
    expect(useTabStore.getState().sftpSplitRatio).toBeCloseTo(0.61);
    expect(view.byTestId("file-chooser")).toBeNull();

    act(() => {
      useTabStore.getState().dockSshTab(web.id, db.id, "left");
    });
    const chooser = view.get<HTMLSelectElement>("file-chooser");
    expect([...chooser.options].map((option) => option.textContent)).toEqual(["db", "web"]);
    const visible = () => [...document.querySelectorAll<HTMLElement>('[data-testid="file-box"][data-visible="true"]')];
    expect(visible().map((entry) => entry.getAttribute("data-file-tab-id"))).toEqual([db.id]);

    act(() => {
      chooser.value = web.id;
      chooser.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(visible().map((entry) => entry.getAttribute("data-file-tab-id"))).toEqual([web.id]);
    expect(useTabStore.getState().tabs[0]!.selectedFileTabId).toBe(web.id);
  });
});
