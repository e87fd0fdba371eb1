import { beforeEach, describe, expect, it } from "vitest";
import { host } from "../test/fixtures";
import { createTabStore, hostSubtitle } from "./tabStore";
import { usePreferenceStore } from "./preferenceStore";

let now = 0;
const clock = () => now;

beforeEach(() => {
  localStorage.clear();
  now = 1000;
  usePreferenceStore.getState().update({ defaultView: "split" });
});

describe("openHostTab", () => {
  it("opens an SSH host as a tab with one pane in the given view and makes it active", () => {
    const store = createTabStore(clock);
    store.getState().openHostTab(host({ id: "h1", label: "web", port: 2222 }), "terminal");
    const [tab] = store.getState().tabs;
    expect(tab).toMatchObject({ kind: "ssh", title: "web", hostId: "h1", viewMode: "terminal", fileConnStatus: "idle" });
    expect(tab!.splitTree).toMatchObject({ kind: "leaf", protocol: "ssh", hostId: "h1", subtitle: "deploy@web.internal:2222" });
    expect(tab!.activePaneId).toBe(tab!.splitTree!.kind === "leaf" ? tab!.splitTree!.paneId : null);
    expect(store.getState().activeTabId).toBe(tab!.id);
  });

  it("uses the preferred default view when none is given", () => {
    usePreferenceStore.getState().update({ defaultView: "files" });
    const store = createTabStore(clock);
    store.getState().openHostTab(host());
    expect(store.getState().tabs[0]!.viewMode).toBe("files");
  });

  it("opens an FTP host in files view without panes", () => {
    const store = createTabStore(clock);
    store.getState().openHostTab(host({ protocol: "ftps", defaultRemoteDir: "/srv" }), "terminal");
    expect(store.getState().tabs[0]).toMatchObject({ kind: "ftp", viewMode: "files", initialRemoteDir: "/srv" });
    expect(store.getState().tabs[0]!.splitTree).toBeUndefined();
  });

  it("counts the same host and view opened twice within 350 ms as one", () => {
    const store = createTabStore(clock);
    const web = host();
    store.getState().openHostTab(web, "terminal");
    now += 349;
    store.getState().openHostTab(web, "terminal");
    expect(store.getState().tabs).toHaveLength(1);
    store.getState().openHostTab(web, "files");
    expect(store.getState().tabs).toHaveLength(2);
    now += 400;
    store.getState().openHostTab(web, "files");
    expect(store.getState().tabs).toHaveLength(3);
  });

  it.each([
    [22, "ada@db"],
    [2200, "ada@db:2200"],
  ])("writes the subtitle for port %d", (port, expected) => {
    expect(hostSubtitle("ada", "db", port)).toBe(expected);
  });
});
