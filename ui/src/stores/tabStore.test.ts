import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEntry, QuickConnectConfig } from "../bridge";
import { setFileConnectionStarter } from "../models/fileConnections";
import { leavesOf, type PaneNode } from "../models/paneTree";
import { host } from "../test/fixtures";
import { usePreferenceStore } from "./preferenceStore";
import { createTabStore, hostSubtitle, type Tab, type TabStoreBackend } from "./tabStore";

let now = 0;
const clock = () => now;
let api: { [K in keyof TabStoreBackend]: ReturnType<typeof vi.fn> };
let started: string[];
let removeStarter: () => void;

beforeEach(() => {
  localStorage.clear();
  now = 1000;
  usePreferenceStore.getState().update({ defaultView: "split" });
  api = {
    closeSession: vi.fn(async () => {}),
    disconnectRemoteFiles: vi.fn(async () => {}),
    cancelSshAttempt: vi.fn(async () => {}),
  };
  started = [];
  removeStarter = setFileConnectionStarter((id) => started.push(id));
});

afterEach(() => removeStarter());

function newStore() {
  return createTabStore(clock, api as unknown as TabStoreBackend);
}

const WEB = host({ id: "h-web", label: "web", host: "web.internal" });
const DB = host({ id: "h-db", label: "db", host: "db.internal", colorTag: "#f472b6" });
const CACHE = host({ id: "h-cache", label: "cache", host: "cache.internal" });
const FILES = host({ id: "h-files", label: "files", protocol: "ftp" });

/** A compact picture of a tree: leaves by title, splits as h(…) / v(…). */
function shape(node: PaneNode | undefined): string {
  if (!node) return "-";
  if (node.kind === "leaf") return node.title;
  return `${node.direction === "horizontal" ? "h" : "v"}(${shape(node.first)},${shape(node.second)})`;
}

type Store = ReturnType<typeof newStore>;

function tabOf(store: Store, id?: string): Tab {
  const state = store.getState();
  return state.tabs.find((tab) => tab.id === (id ?? state.activeTabId))!;
}

/** Opens a saved SSH host in the given view and gives every pane of its tab a session. */
function openConnected(store: Store, entry: HostEntry, view: "terminal" | "split" | "files" = "terminal"): Tab {
  now += 1000;
  store.getState().openHostTab(entry, view);
  const tab = tabOf(store);
  for (const pane of leavesOf(tab.splitTree)) store.getState().setPaneSessionId(pane.paneId, `s-${pane.paneId}`);
  return tabOf(store, tab.id);
}

function paneIds(tab: Tab): string[] {
  return leavesOf(tab.splitTree).map((pane) => pane.paneId);
}

describe("opening tabs", () => {
  it("opens an SSH host as a tab with one pane in the given view and makes it active", () => {
    const store = newStore();
    store.getState().openHostTab(host({ id: "h1", label: "web", port: 2222 }), "terminal");
    const [tab] = store.getState().tabs;
    expect(tab).toMatchObject({ kind: "ssh", title: "web", hostId: "h1", viewMode: "terminal", fileConnStatus: "idle" });
    expect(tab!.splitTree).toMatchObject({ kind: "leaf", protocol: "ssh", hostId: "h1", subtitle: "deploy@web.internal:2222" });
    expect(tab!.activePaneId).toBe(tab!.splitTree!.kind === "leaf" ? tab!.splitTree!.paneId : null);
    expect(store.getState().activeTabId).toBe(tab!.id);
  });

  it("uses the preferred default view when none is given", () => {
    usePreferenceStore.getState().update({ defaultView: "files" });
    const store = newStore();
    store.getState().openHostTab(host());
    expect(store.getState().tabs[0]!.viewMode).toBe("files");
  });

  it("opens an FTP host in files view without panes and starts its file connection", () => {
    const store = newStore();
    store.getState().openHostTab(host({ protocol: "ftps", defaultRemoteDir: "/srv" }), "terminal");
    const tab = store.getState().tabs[0]!;
    expect(tab).toMatchObject({ kind: "ftp", viewMode: "files", initialRemoteDir: "/srv" });
    expect(tab.splitTree).toBeUndefined();
    expect(started).toEqual([tab.id]);
  });

  it.each([
    ["files", true],
    ["split", false],
    ["terminal", false],
  ] as const)("starts an SSH tab's file connection at once only in files view (%s)", (view, starts) => {
    const store = newStore();
    store.getState().openHostTab(WEB, view);
    expect(started).toEqual(starts ? [store.getState().tabs[0]!.id] : []);
  });

  it("counts the same host and view opened twice within 350 ms as one", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "terminal");
    now += 349;
    store.getState().openHostTab(WEB, "terminal");
    expect(store.getState().tabs).toHaveLength(1);
    store.getState().openHostTab(WEB, "files");
    expect(store.getState().tabs).toHaveLength(2);
    now += 400;
    store.getState().openHostTab(WEB, "files");
    expect(store.getState().tabs).toHaveLength(3);
  });

  it.each([
    [100, 1],
    [319, 1],
    [320, 2],
    [400, 2],
  ])("opens local shells asked for %d ms apart as %d tab(s)", (gap, count) => {
    const store = newStore();
    store.getState().openLocalTab();
    now += gap;
    store.getState().openLocalTab();
    expect(store.getState().tabs).toHaveLength(count);
    expect(store.getState().tabs[0]).toMatchObject({ title: "Local Shell", kind: "local", viewMode: "terminal", colorTag: "#a1a1aa" });
    expect(store.getState().tabs[0]!.splitTree).toMatchObject({ kind: "leaf", protocol: "local", title: "Local Shell", sessionId: null });
  });

  it("opens a quick SSH connection with the configuration on tab and pane", () => {
    const config: QuickConnectConfig = { protocol: "ssh", host: "10.0.0.5", port: 2200, username: "ada", authType: "password" };
    const store = newStore();
    store.getState().openQuickConnectTab(config);
    const tab = tabOf(store);
    expect(tab).toMatchObject({ kind: "ssh", title: "10.0.0.5", colorTag: "#38bdf8", viewMode: "split" });
    expect(tab.quickConfig).toBe(config);
    expect(tab.splitTree).toMatchObject({ title: "10.0.0.5", subtitle: "ada@10.0.0.5:2200", protocol: "ssh" });
    expect((tab.splitTree as { quickConfig?: QuickConnectConfig }).quickConfig).toBe(config);
    expect(started).toEqual([]);
  });

  it("opens a quick FTP connection in files view titled like a subtitle and starts it", () => {
    const store = newStore();
    store.getState().openQuickConnectTab({ protocol: "ftps", host: "f.example", port: 21, username: "up", authType: "password" });
    const tab = tabOf(store);
    expect(tab).toMatchObject({ kind: "ftp", title: "up@f.example:21", colorTag: "#fbbf24", viewMode: "files" });
    expect(started).toEqual([tab.id]);
  });

  it.each([
    [[FILES, host({ id: "h-ftp2", label: "ftp2", protocol: "ftps" })], ["files", "ftp2"], "files"],
    [[FILES, WEB], ["web"], "terminal"],
  ] as const)("opens a folder without several SSH hosts host by host", (hosts, titles, view) => {
    const store = newStore();
    store.getState().openFolderClusterTab("Ops", hosts);
    expect(store.getState().tabs.map((tab) => tab.title)).toEqual(titles);
    expect(store.getState().tabs.every((tab) => tab.viewMode === view)).toBe(true);
    expect(store.getState().broadcastEnabled).toBe(false);
  });

  it("opens a folder of several SSH hosts as one balanced tab with synced input", () => {
    const store = newStore();
    store.getState().openFolderClusterTab("Ops", [WEB, FILES, DB, CACHE]);
    const tab = tabOf(store);
    expect(store.getState().tabs).toHaveLength(1);
    expect(tab).toMatchObject({ title: "Ops (3)", kind: "ssh", hostId: "h-web", viewMode: "terminal", colorTag: "#a78bfa" });
    expect(shape(tab.splitTree)).toBe("h(v(web,db),cache)");
    expect(tab.activePaneId).toBe(paneIds(tab)[0]);
    expect(store.getState()).toMatchObject({ broadcastEnabled: true, broadcastScope: "current-tab", composeBarOpen: true });
  });

  it("does not turn on sync for a folder opened without it", () => {
    const store = newStore();
    store.getState().openFolderClusterTab("Ops", [WEB, DB], false);
    expect(store.getState().broadcastEnabled).toBe(false);
  });

  it("opens a tmux tab from the pane holding the source session, and refuses a session no pane holds", () => {
    const store = newStore();
    const source = openConnected(store, DB);
    const sessionId = leavesOf(source.splitTree)[0]!.sessionId!;
    expect(store.getState().openTmuxTab("s-unknown", { id: "$1", name: "work" })).toBe(false);
    expect(store.getState().tabs).toHaveLength(1);

    expect(store.getState().openTmuxTab(sessionId, { id: "$3", name: " build\u0007 " })).toBe(true);
    const tab = tabOf(store);
    expect(tab).toMatchObject({ title: "tmux · build", kind: "ssh", hostId: "h-db", colorTag: "#f472b6", viewMode: "terminal" });
    expect(tab.splitTree).toMatchObject({
      title: "tmux · build",
      subtitle: "deploy@db.internal",
      protocol: "ssh",
      sessionId: null,
      tmuxAttachment: { sourceSessionId: sessionId, tmuxId: "$3" },
    });
  });

  it("adds a workspace tab with its panes opened, turns broadcast off and starts files when no pane feeds them", () => {
    const store = newStore();
    store.getState().openFolderClusterTab("Ops", [WEB, DB]);
    const leaf = { kind: "leaf" as const, paneId: "p1", sessionId: null, title: "db", protocol: "ssh" as const, hostId: "h-db" };
    const workspace: Tab = { id: "w1", title: "Deploy", kind: "ssh", hostId: "h-web", colorTag: "#fff", viewMode: "split", splitTree: leaf, activePaneId: "p1", fileConnStatus: "idle" };
    store.getState().openProjectWorkspace(workspace);
    expect(tabOf(store)).toMatchObject({ id: "w1", terminalOpened: true });
    expect(store.getState()).toMatchObject({ broadcastEnabled: false, composeBarOpen: false });
    expect(started).toEqual(["w1"]);

    store.getState().openProjectWorkspace({ ...workspace, id: "w2", splitTree: { ...leaf, paneId: "p2", hostId: "h-web" } });
    expect(started).toEqual(["w1"]);
  });
});

describe("panes", () => {
  it("splits a pane with the same host but no session and makes the new pane active", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    const [first] = paneIds(tab);
    store.getState().splitPane(tab.id, first!, "vertical");
    const next = tabOf(store, tab.id);
    const panes = leavesOf(next.splitTree);
    expect(shape(next.splitTree)).toBe("v(web,web)");
    expect(panes[1]).toMatchObject({ title: "web", subtitle: "deploy@web.internal", hostId: "h-web", protocol: "ssh", sessionId: null });
    expect(panes[1]!.tmuxAttachment).toBeUndefined();
    expect(next.activePaneId).toBe(panes[1]!.paneId);
  });

  it("closes a pane: the sibling takes the parent's place, the first pane becomes active, its session closes", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().splitActiveTabWithHost(DB, "vertical");
    store.getState().splitActiveTabWithHost(CACHE, "horizontal");
    const cache = tabOf(store).activePaneId!;
    store.getState().setPaneSessionId(cache, "s-cache");
    store.getState().selectBroadcastPanes([cache, paneIds(tab)[0]!]);
    expect(shape(tabOf(store).splitTree)).toBe("v(web,h(db,cache))");

    store.getState().closePane(tab.id, cache);
    expect(shape(tabOf(store).splitTree)).toBe("v(web,db)");
    expect(tabOf(store).activePaneId).toBe(paneIds(tab)[0]);
    expect(store.getState().broadcastSelectedPaneIds).toEqual([paneIds(tab)[0]]);
    expect(api.closeSession).toHaveBeenCalledWith("s-cache");
  });

  it("keeps the active pane when another pane closes, and closes nothing for a pane without a session", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().splitActiveTabWithHost(DB);
    const db = tabOf(store).activePaneId!;
    store.getState().setActivePane(tab.id, paneIds(tab)[0]!);
    store.getState().closePane(tab.id, db);
    expect(tabOf(store).activePaneId).toBe(paneIds(tab)[0]);
    expect(api.closeSession).not.toHaveBeenCalled();
  });

  it("closes the tab with its last pane", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().closePane(tab.id, paneIds(tab)[0]!);
    expect(store.getState().tabs).toEqual([]);
    expect(store.getState().activeTabId).toBeNull();
    expect(api.closeSession).toHaveBeenCalledWith(`s-${paneIds(tab)[0]}`);
  });

  it.each([
    ["no active tab", () => {}, 2],
    ["an active tab in files view", (store: Store) => openConnected(store, DB, "files"), 3],
  ])("opens the host in its own terminal tab when splitting with %s", (_name, setup, tabs) => {
    const store = newStore();
    openConnected(store, CACHE);
    store.getState().setActiveTab(null);
    setup(store);
    store.getState().splitActiveTabWithHost(WEB);
    expect(store.getState().tabs).toHaveLength(tabs);
    expect(tabOf(store)).toMatchObject({ hostId: "h-web", viewMode: "terminal" });
  });

  it("opens a non-SSH host in files view instead of splitting", () => {
    const store = newStore();
    openConnected(store, WEB);
    store.getState().splitActiveTabWithHost(FILES);
    expect(store.getState().tabs).toHaveLength(2);
    expect(tabOf(store)).toMatchObject({ kind: "ftp", viewMode: "files" });
  });

  it.each([
    [0.95, 0.85],
    [0.05, 0.15],
    [0.4, 0.4],
  ])("keeps a divider dragged to %d within 15..85 %%", (ratio, expected) => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().splitPane(tab.id, paneIds(tab)[0]!, "horizontal");
    const split = tabOf(store).splitTree!;
    store.getState().updateSplitRatio(tab.id, split.kind === "split" ? split.splitId : "", ratio);
    expect((tabOf(store).splitTree as { ratio: number }).ratio).toBe(expected);
  });

  it.each([
    [0.9, 0.75],
    [0.1, 0.28],
    [0.5, 0.5],
  ])("keeps the terminal and file split at %d within 28..75 %%", (ratio, expected) => {
    const store = newStore();
    store.getState().setSftpSplitRatio(ratio);
    expect(store.getState().sftpSplitRatio).toBe(expected);
  });

  it("arranges four panes with the third active as main pane left", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().splitActiveTabWithHost(DB, "vertical");
    store.getState().splitActiveTabWithHost(CACHE, "vertical");
    store.getState().splitActiveTabWithHost(host({ id: "h-q", label: "queue" }), "vertical");
    store.getState().setActivePane(tab.id, leavesOf(tabOf(store).splitTree)[2]!.paneId);
    store.getState().applySplitLayout(tab.id, "mainLeft");
    const tree = tabOf(store).splitTree!;
    expect(shape(tree)).toBe("h(cache,v(v(web,db),queue))");
    expect((tree as { ratio: number }).ratio).toBe(0.62);
  });

  it("applies no layout and moves nothing in a tab of one pane", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    const before = tabOf(store).splitTree;
    store.getState().applySplitLayout(tab.id, "grid");
    store.getState().moveSplitPane(tab.id, paneIds(tab)[0]!, 1);
    expect(tabOf(store).splitTree).toBe(before);
  });

  it("moves a pane earlier and later in leaf order", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().splitActiveTabWithHost(DB);
    const db = tabOf(store).activePaneId!;
    store.getState().moveSplitPane(tab.id, db, -1);
    expect(shape(tabOf(store).splitTree)).toBe("h(db,web)");
    store.getState().moveSplitPane(tab.id, db, -1);
    expect(shape(tabOf(store).splitTree)).toBe("h(db,web)");
    store.getState().moveSplitPane(tab.id, db, 1);
    expect(shape(tabOf(store).splitTree)).toBe("h(web,db)");
  });

  it("ignores unknown tabs and panes", () => {
    const store = newStore();
    const tab = openConnected(store, WEB);
    const before = store.getState().tabs;
    store.getState().splitPane("nope", paneIds(tab)[0]!, "horizontal");
    store.getState().splitPane(tab.id, "nope", "horizontal");
    store.getState().closePane(tab.id, "nope");
    store.getState().closeTab("nope");
    store.getState().setActivePane(tab.id, "nope");
    store.getState().setTabViewMode("nope", "files");
    store.getState().setActiveTab("nope");
    expect(store.getState().tabs).toBe(before);
    expect(store.getState().activeTabId).toBe(tab.id);
  });
});

describe("views and file connections", () => {
  it.each([
    // from, to, opened before, opened after
    ["files", "terminal", false, true],
    ["files", "split", false, true],
    ["terminal", "files", false, true],
    ["files", "files", false, false],
    ["files", "files", true, true],
  ] as const)("marks the panes opened when switching %s → %s (before %s)", (from, to, before, after) => {
    const store = newStore();
    store.getState().openHostTab(WEB, from);
    const id = tabOf(store).id;
    if (before) store.getState().setTabViewMode(id, "terminal");
    if (before) store.getState().setTabViewMode(id, from);
    store.getState().setTabViewMode(id, to);
    expect(tabOf(store, id)).toMatchObject({ viewMode: to });
    expect(tabOf(store, id).terminalOpened === true).toBe(after);
  });

  it("refuses a view with panes for a tab without a tree", () => {
    const store = newStore();
    store.getState().openHostTab(FILES);
    store.getState().setTabViewMode(tabOf(store).id, "split");
    expect(tabOf(store).viewMode).toBe("files");
  });

  it("starts the shown file connection when the view comes to show it idle", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "terminal");
    const id = tabOf(store).id;
    store.getState().setTabViewMode(id, "terminal");
    expect(started).toEqual([]);
    store.getState().setTabViewMode(id, "split");
    expect(started).toEqual([id]);
  });

  it("starts a tab's file connection when the pane that feeds it gets a session", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "split");
    const tab = tabOf(store);
    const pane = paneIds(tab)[0]!;
    store.getState().setPaneSessionId(pane, "s-1");
    expect(started).toEqual([tab.id]);
    store.getState().setPaneSessionId(pane, "s-1");
    expect(started).toEqual([tab.id]);
    expect(leavesOf(tabOf(store).splitTree)[0]!.sessionId).toBe("s-1");
  });

  it("shows the feeding pane's failure in a waiting file view, and tries again on the pane's next session", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "split");
    const tab = tabOf(store);
    store.getState().splitActiveTabWithHost(DB);
    // A pane of another host says nothing about this view's connection.
    store.getState().paneConnectFailed(tabOf(store).activePaneId!, "db is down");
    expect(tabOf(store).fileConnStatus).toBe("idle");

    const pane = paneIds(tab)[0]!;
    store.getState().paneConnectFailed(pane, "Authentication failed for ops@web.internal:22");
    expect(tabOf(store)).toMatchObject({ fileConnStatus: "error", fileConnError: "Authentication failed for ops@web.internal:22" });
    // A later failure does not overwrite what the view shows.
    store.getState().paneConnectFailed(pane, "second");
    expect(tabOf(store).fileConnError).toBe("Authentication failed for ops@web.internal:22");
    expect(started).toEqual([]);
    store.getState().setPaneSessionId(pane, "s-1");
    expect(started).toEqual([tab.id]);
  });

  it("leaves a file view alone on a pane failure in terminal view or once it has its own connection", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "terminal");
    const pane = paneIds(tabOf(store))[0]!;
    store.getState().paneConnectFailed(pane, "refused");
    expect(tabOf(store).fileConnStatus).toBe("idle");
    store.setState({ tabs: [{ ...tabOf(store), viewMode: "split", fileConnStatus: "connected", fileConnId: "c-1" }] });
    store.getState().paneConnectFailed(pane, "refused");
    expect(tabOf(store)).toMatchObject({ fileConnStatus: "connected", fileConnId: "c-1" });
  });

  it("does not start the file connection for a pane of another host, or in terminal view", () => {
    const store = newStore();
    store.getState().openHostTab(WEB, "split");
    const tab = tabOf(store);
    store.getState().splitActiveTabWithHost(DB);
    store.getState().setPaneSessionId(tabOf(store).activePaneId!, "s-db");
    expect(started).toEqual([]);
    store.getState().setTabViewMode(tab.id, "terminal");
    started.length = 0;
    store.getState().setPaneSessionId(paneIds(tab)[0]!, "s-web");
    expect(started).toEqual([]);
  });

  it("records the remote directory of a tab or a docked file tab when it changed", () => {
    const store = newStore();
    store.getState().openHostTab(FILES);
    const id = tabOf(store).id;
    store.getState().setTabRemoteDirectory(id, "/srv");
    const first = store.getState().tabs;
    store.getState().setTabRemoteDirectory(id, "/srv");
    expect(store.getState().tabs).toBe(first);
    expect(tabOf(store).currentRemoteDir).toBe("/srv");
  });
});

describe("closing tabs", () => {
  it("activates the rightmost remaining tab when the active tab closes", () => {
    const store = newStore();
    const a = openConnected(store, WEB);
    const b = openConnected(store, DB);
    const c = openConnected(store, CACHE);
    store.getState().setActiveTab(b.id);
    store.getState().closeTab(b.id);
    expect(store.getState().activeTabId).toBe(c.id);
    store.getState().setActiveTab(a.id);
    store.getState().closeTab(c.id);
    expect(store.getState().activeTabId).toBe(a.id);
  });

  it("turns broadcast off when no pane is left, and drops closed panes from the selection", () => {
    const store = newStore();
    const web = openConnected(store, WEB);
    store.getState().openHostTab(FILES);
    const ftp = tabOf(store);
    store.getState().setBroadcastEnabled(true);
    store.getState().selectBroadcastPanes(paneIds(web));
    store.getState().closeTab(web.id);
    expect(store.getState()).toMatchObject({ broadcastEnabled: false, composeBarOpen: false, broadcastSelectedPaneIds: [] });
    expect(store.getState().tabs.map((tab) => tab.id)).toEqual([ftp.id]);
  });

  it("closes the sessions, file connections and file attempts of the tab and of its docked file tabs", () => {
    const store = newStore();
    const target = openConnected(store, WEB);
    const source = openConnected(store, DB, "split");
    store.setState({
      tabs: store.getState().tabs.map((tab) =>
        tab.id === source.id
          ? { ...tab, fileConnStatus: "connected", fileConnId: "conn-db" }
          : { ...tab, fileConnStatus: "connecting", fileConnAttemptId: "attempt-web" },
      ),
    });
    expect(store.getState().dockSshTab(source.id, target.id, "right")).toBe(true);
    store.getState().closeTab(target.id);

    expect(store.getState().tabs).toEqual([]);
    expect(store.getState().dockedFileTabs).toEqual([]);
    expect(api.closeSession.mock.calls.map(([id]) => id).sort()).toEqual(
      [...paneIds(target), ...paneIds(source)].map((id) => `s-${id}`).sort(),
    );
    expect(api.disconnectRemoteFiles).toHaveBeenCalledWith("conn-db");
    expect(api.cancelSshAttempt).toHaveBeenCalledWith("attempt-web");
  });

  it("closes the tab even when the backend calls fail", async () => {
    api.closeSession.mockRejectedValue(new Error("gone"));
    api.closeSession.mockImplementationOnce(() => {
      throw new Error("bridge down");
    });
    const store = newStore();
    const tab = openConnected(store, WEB);
    store.getState().closeTab(tab.id);
    expect(store.getState().tabs).toEqual([]);
    await Promise.resolve();
  });
});

describe("docking", () => {
  it.each([
    ["into itself", (_store: Store, a: Tab) => [a.id, a.id, undefined] as const],
    ["a source whose panes are not all connected", (store: Store, a: Tab, b: Tab) => {
      store.getState().splitPane(a.id, paneIds(a)[0]!, "horizontal");
      return [a.id, b.id, undefined] as const;
    }],
    ["into a target whose panes are not all connected", (store: Store, a: Tab, b: Tab) => {
      store.getState().splitPane(b.id, paneIds(b)[0]!, "horizontal");
      return [a.id, b.id, undefined] as const;
    }],
    ["a source in files view", (store: Store, a: Tab, b: Tab) => {
      store.getState().setTabViewMode(a.id, "files");
      return [a.id, b.id, undefined] as const;
    }],
    ["a local tab", (store: Store, _a: Tab, b: Tab) => {
      now += 1000;
      store.getState().openLocalTab();
      const local = tabOf(store);
      store.getState().setPaneSessionId(paneIds(local)[0]!, "s-local");
      return [local.id, b.id, undefined] as const;
    }],
    ["beside a pane the target does not have", (_store: Store, a: Tab, b: Tab) => [a.id, b.id, "nope"] as const],
    ["from an unknown tab", (_store: Store, _a: Tab, b: Tab) => ["nope", b.id, undefined] as const],
  ])("refuses to dock %s and changes nothing", (_name, setup) => {
    const store = newStore();
    const a = openConnected(store, WEB);
    const b = openConnected(store, DB);
    const [source, target, pane] = setup(store, a, b);
    const before = { tabs: store.getState().tabs, active: store.getState().activeTabId };
    expect(store.getState().dockSshTab(source, target, "right", pane)).toBe(false);
    expect(store.getState().tabs).toBe(before.tabs);
    expect(store.getState().dockedFileTabs).toEqual([]);
    expect(store.getState().activeTabId).toBe(before.active);
  });

  it.each([
    ["left", undefined, "h(web,h(db,cache))"],
    ["right", undefined, "h(h(db,cache),web)"],
    ["top", undefined, "v(web,h(db,cache))"],
    ["bottom", undefined, "v(h(db,cache),web)"],
    ["bottom", "cache", "h(db,v(cache,web))"],
    ["left", "cache", "h(db,h(web,cache))"],
    ["top", "db", "h(v(web,db),cache)"],
  ] as const)("docks on the %s of pane %s", (side, paneTitle, expected) => {
    const store = newStore();
    const source = openConnected(store, WEB);
    const target = openConnected(store, DB);
    store.getState().splitActiveTabWithHost(CACHE);
    store.getState().setPaneSessionId(tabOf(store).activePaneId!, "s-cache");
    store.getState().setActiveTab(source.id);
    const paneId = paneTitle ? leavesOf(tabOf(store, target.id).splitTree).find((pane) => pane.title === paneTitle)!.paneId : undefined;

    expect(store.getState().dockSshTab(source.id, target.id, side, paneId)).toBe(true);
    const merged = tabOf(store, target.id);
    expect(shape(merged.splitTree)).toBe(expected);
    expect(merged.activePaneId).toBe(paneIds(source)[0]);
    expect((merged.splitTree as { ratio: number }).ratio).toBe(0.5);
    expect(store.getState().activeTabId).toBe(target.id);
    expect(store.getState().tabs.map((tab) => tab.id)).toEqual([target.id]);
  });

  it("turns the source into a docked file tab of the target and takes its file tabs along", () => {
    const store = newStore();
    const first = openConnected(store, CACHE, "split");
    const source = openConnected(store, DB, "split");
    expect(store.getState().dockSshTab(first.id, source.id, "right")).toBe(true);
    const target = openConnected(store, WEB, "terminal");
    const sourceActivePane = tabOf(store, source.id).activePaneId;

    expect(store.getState().dockSshTab(source.id, target.id, "right")).toBe(true);
    const merged = tabOf(store, target.id);
    expect(store.getState().tabs.map((tab) => tab.id)).toEqual([target.id]);
    expect(shape(merged.splitTree)).toBe("h(web,h(db,cache))");
    // The source was in split view and the target in terminal view: the target shows the source's files.
    expect(merged).toMatchObject({ viewMode: "split", selectedFileTabId: source.id, fileSshPaneId: paneIds(target)[0] });
    expect(merged.activePaneId).toBe(sourceActivePane);

    const docked = store.getState().dockedFileTabs;
    expect(docked.map((tab) => [tab.id, tab.ownerTabId])).toEqual([
      [first.id, target.id],
      [source.id, target.id],
    ]);
    const dockedSource = docked[1]!;
    expect(dockedSource).toMatchObject({ viewMode: "files", terminalOpened: false, fileSshPaneId: paneIds(source)[0] });
    expect(dockedSource.splitTree).toBeUndefined();
    expect(dockedSource.activePaneId).toBeUndefined();
    expect(dockedSource.selectedFileTabId).toBeUndefined();
  });

  it("lets a tab choose between its own and its docked file sessions", () => {
    const store = newStore();
    const source = openConnected(store, DB, "terminal");
    const target = openConnected(store, WEB, "split");
    store.getState().dockSshTab(source.id, target.id, "left");
    started.length = 0;

    store.getState().setActiveFileTab(target.id, source.id);
    expect(tabOf(store, target.id).selectedFileTabId).toBe(source.id);
    expect(started).toEqual([source.id]);
    store.getState().setActiveFileTab(target.id, "someone-else");
    expect(tabOf(store, target.id).selectedFileTabId).toBe(source.id);
    store.getState().setActiveFileTab(target.id, target.id);
    expect(tabOf(store, target.id).selectedFileTabId).toBeUndefined();
  });
});

describe("broadcast", () => {
  it("refuses to turn on without any pane and opens the compose bar when it turns on", () => {
    const store = newStore();
    store.getState().setBroadcastEnabled(true);
    expect(store.getState().broadcastEnabled).toBe(false);
    openConnected(store, WEB);
    store.getState().toggleBroadcast();
    expect(store.getState()).toMatchObject({ broadcastEnabled: true, composeBarOpen: true });
    store.getState().toggleBroadcast();
    expect(store.getState()).toMatchObject({ broadcastEnabled: false, composeBarOpen: true });
  });

  it("fills a first custom selection with the panes that were targets a moment before", () => {
    const store = newStore();
    const web = openConnected(store, WEB);
    const db = openConnected(store, DB);
    store.getState().setBroadcastScope("current-tab");
    store.getState().setBroadcastScope("custom");
    expect(store.getState().broadcastSelectedPaneIds).toEqual(paneIds(db));
    store.getState().toggleBroadcastPaneSelection(paneIds(web)[0]!);
    expect(store.getState().broadcastSelectedPaneIds).toEqual([...paneIds(db), ...paneIds(web)]);
    store.getState().setBroadcastScope("all-tabs");
    store.getState().setBroadcastScope("custom");
    expect(store.getState().broadcastSelectedPaneIds).toEqual([...paneIds(db), ...paneIds(web)]);
  });
});

it.each([
  [22, "ada@db"],
  [2200, "ada@db:2200"],
])("writes the subtitle for port %d", (port, expected) => {
  expect(hostSubtitle("ada", "db", port)).toBe(expected);
});
