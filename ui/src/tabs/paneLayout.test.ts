import { describe, expect, it } from "vitest";
import { host } from "../test/fixtures";
import { fileChooserNames, fileLayerLayout, paneLayerLayout } from "./paneLayout";
import { makeSplit, type PaneLeaf } from "../models/paneTree";
import type { Tab } from "../models/tabModel";

function leaf(id: string): PaneLeaf {
  return { kind: "leaf", paneId: id, sessionId: null, title: id, protocol: "ssh" };
}

function tab(id: string, overrides: Partial<Tab> = {}): Tab {
  return { id, title: id, kind: "ssh", colorTag: "#fff", viewMode: "terminal", fileConnStatus: "idle", ...overrides };
}

describe("paneLayerLayout", () => {
  const split = makeSplit(leaf("a1"), leaf("a2"), "horizontal", 0.5);
  const tabs = [
    tab("a", { splitTree: split, activePaneId: "a2", viewMode: "split" }),
    tab("b", { splitTree: leaf("b1"), viewMode: "files" }),
    tab("c", { splitTree: leaf("c1"), viewMode: "files", terminalOpened: true }),
    tab("d", { kind: "ftp", viewMode: "files" }),
  ];

  it("mounts every pane of every tab that has shown its panes, visible only in the active tab", () => {
    const layout = paneLayerLayout(tabs, "a", 0.6);
    expect(layout.boxes.map((box) => [box.leaf.paneId, box.visible, box.isActivePane, box.hasMultiplePanes])).toEqual([
      ["a1", true, false, true],
      ["a2", true, true, true],
      ["c1", false, false, false],
    ]);
    // In split view the panes take the share of the width left of the file browser.
    expect(layout.boxes[1]!.rect).toEqual({ left: 30, top: 0, width: 30, height: 100 });
    expect(layout.boxes[2]!.rect).toEqual({ left: 0, top: 0, width: 100, height: 100 });
    expect(layout.dividerTabId).toBe("a");
    expect(layout.dividers.map((divider) => divider.splitId)).toEqual([split.splitId]);
  });

  it("keeps a tab's panes mounted but hidden, without dividers, while it shows files", () => {
    const layout = paneLayerLayout(tabs, "c", 0.6);
    expect(layout.boxes.filter((box) => box.visible)).toEqual([]);
    expect(layout.boxes.map((box) => box.leaf.paneId)).toContain("c1");
    expect(layout.dividers).toEqual([]);
    expect(layout.dividerTabId).toBeNull();
  });

  it("mounts a files tab's panes once it has switched to a view with panes", () => {
    const before = paneLayerLayout(tabs, "b", 0.6).boxes.map((box) => box.leaf.paneId);
    const opened = tabs.map((entry) => (entry.id === "b" ? { ...entry, viewMode: "terminal" as const } : entry));
    const after = paneLayerLayout(opened, "b", 0.6);
    expect(before).not.toContain("b1");
    expect(after.boxes.find((box) => box.leaf.paneId === "b1")).toMatchObject({ visible: true });
  });

  it("shows nothing while the host overview is shown", () => {
    expect(paneLayerLayout(tabs, null, 0.6).boxes.some((box) => box.visible)).toBe(false);
  });
});

describe("fileLayerLayout", () => {
  const owner = tab("a", { splitTree: leaf("a1"), viewMode: "split" });
  const docked = [
    tab("x", { ownerTabId: "a", viewMode: "files" }),
    tab("y", { ownerTabId: "a", viewMode: "files", fileConnStatus: "connected" }),
  ];
  const other = tab("b", { splitTree: leaf("b1"), viewMode: "terminal" });
  const ftp = tab("f", { kind: "ftp", viewMode: "files" });
  const local = tab("l", { kind: "local", splitTree: leaf("l1") });

  it("shows the active tab's own file session, lists its docked ones, and mounts by the rules", () => {
    const layout = fileLayerLayout([owner, other, ftp, local], docked, "a");
    expect(layout.selectedFileTabId).toBe("a");
    expect(layout.chooser.map((entry) => entry.id)).toEqual(["a", "x", "y"]);
    // x is idle and docked: not mounted; y has a connection; b is in terminal view and idle.
    expect(layout.boxes.map((box) => [box.fileTab.id, box.visible, box.compact])).toEqual([
      ["a", true, true],
      ["y", false, true],
      ["f", false, false],
    ]);
  });

  it("shows a chosen docked file session, and nothing in terminal view", () => {
    const choosing = { ...owner, selectedFileTabId: "x" };
    expect(fileLayerLayout([choosing], docked, "a").boxes.filter((box) => box.visible).map((box) => box.fileTab.id)).toEqual(["x"]);
    const terminal = { ...owner, viewMode: "terminal" as const };
    const layout = fileLayerLayout([terminal], docked, "a");
    expect(layout.selectedFileTabId).toBeNull();
    expect(layout.chooser).toEqual([]);
    expect(layout.boxes.some((box) => box.visible)).toBe(false);
  });

  it("has no chooser for a tab without docked file sessions", () => {
    expect(fileLayerLayout([ftp], [], "f").chooser).toEqual([]);
  });
});

describe("fileChooserNames", () => {
  it("names entries by their saved host's label, repeats numbered from the second on", () => {
    const hosts = [host({ id: "h1", label: "web" }), host({ id: "h2", label: "web" })];
    const entries = [
      tab("a", { hostId: "h1", title: "Cluster (2)" }),
      tab("b", { hostId: "h2", title: "web-2" }),
      tab("c", { title: "10.0.0.1" }),
      tab("d", { hostId: "gone", title: "web" }),
    ];
    expect(fileChooserNames(entries, hosts)).toEqual(["web", "web (2)", "10.0.0.1", "web (3)"]);
  });
});
