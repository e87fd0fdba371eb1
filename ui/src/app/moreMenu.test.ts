import { describe, expect, it, vi } from "vitest";
import { isAction } from "../components/menuItems";
import { dictionary } from "../i18n/dictionary";
import type { PaneLeaf, Tab } from "../stores/tabStore";
import { buildMoreMenuItems, type MoreMenuActions } from "./moreMenu";

const leaf = (overrides: Partial<PaneLeaf> = {}): PaneLeaf => ({
  kind: "leaf",
  paneId: "p1",
  sessionId: null,
  title: "web",
  protocol: "ssh",
  ...overrides,
});

const tab = (overrides: Partial<Tab> = {}): Tab => ({
  id: "t1",
  title: "web",
  kind: "ssh",
  colorTag: "#38bdf8",
  viewMode: "terminal",
  fileConnStatus: "idle",
  splitTree: leaf(),
  activePaneId: "p1",
  ...overrides,
});

const allActions: MoreMenuActions = {
  openQuickConnect: vi.fn(),
  openLocalTerminal: vi.fn(),
  openImport: vi.fn(),
  openWorkspaces: vi.fn(),
  openPaneLogs: vi.fn(),
  openLayouts: vi.fn(),
  openSessionTools: vi.fn(),
  openCommandTips: vi.fn(),
  checkForUpdates: vi.fn(),
  toggleFullscreen: vi.fn(),
};

function ids(activeTab: Tab | null, actions: MoreMenuActions = allActions, fullscreen = false) {
  return buildMoreMenuItems({ t: dictionary.en, activeTab, fullscreen, fullscreenShortcut: "F11", actions });
}

const HEAD = ["quick-connect", "local-terminal", "import", "workspaces"];
const TAIL = ["command-tips", "check-updates", "fullscreen"];

describe("the More menu", () => {
  it.each<[string, Tab | null, string[]]>([
    ["no active tab", null, []],
    ["an SSH tab with a connected pane", tab({ splitTree: leaf({ sessionId: "s1" }) }), ["logs", "layouts", "forward", "metrics", "tmux"]],
    ["an SSH tab whose pane has no session", tab(), ["logs", "layouts", "forward", "metrics"]],
    ["an SSH tab in files view", tab({ viewMode: "files" }), []],
    ["an SSH tab without an active pane", tab({ activePaneId: undefined }), ["layouts", "forward", "metrics"]],
    ["a local tab", tab({ kind: "local", splitTree: leaf({ protocol: "local", sessionId: "s2" }) }), ["logs", "layouts"]],
    ["an FTP tab", tab({ kind: "ftp", viewMode: "files", splitTree: undefined, activePaneId: undefined }), []],
  ])("with %s", (_, activeTab, middle) => {
    expect(ids(activeTab).map((item) => item.id)).toEqual([...HEAD, ...middle, ...TAIL]);
  });

  it("names the entries from the dictionary and the full-screen state", () => {
    const items = ids(null, allActions, true);
    const labels = items.filter(isAction).map((item) => item.label);
    expect(labels).toEqual([
      "Quick Connect",
      "Local Terminal",
      "Import profiles",
      "Workspaces",
      "Linux commands",
      "Check for Updates",
      "Exit full screen",
    ]);
    expect(items.filter(isAction).at(-1)!.shortcut).toBe("F11");
  });

  it("runs each entry with its arguments", () => {
    const items = ids(tab({ splitTree: leaf({ sessionId: "s1" }) })).filter(isAction);
    for (const item of items) item.onSelect();
    expect(allActions.openPaneLogs).toHaveBeenCalledWith("t1", "p1");
    expect(allActions.openSessionTools).toHaveBeenCalledWith("forward");
    expect(allActions.openSessionTools).toHaveBeenCalledWith("tmux");
    expect(allActions.openCommandTips).toHaveBeenCalledWith("");
    expect(allActions.toggleFullscreen).toHaveBeenCalledTimes(1);
  });

  it("shows an entry disabled while its feature is not wired in", () => {
    const items = ids(null, { toggleFullscreen: vi.fn() }).filter(isAction);
    expect(items.filter((item) => !item.disabled).map((item) => item.id)).toEqual(["fullscreen"]);
  });
});
