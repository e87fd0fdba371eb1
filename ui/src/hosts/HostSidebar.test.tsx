import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderEntry } from "../bridge";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { FRAME_WAIT_MS } from "../lib/useSteps";
import { installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, mount, renderedInLastCommit, typeValue, unmountAll } from "../test/render";
import { HostSidebar, type HostSidebarProps } from "./HostSidebar";
import { PINNED_HOSTS_KEY } from "./pinnedHosts";

const OPS: FolderEntry = { id: "f-ops", name: "<i>Ops</i>", parentId: null };
const GATE = host({ id: "h-gate", label: "gate", folderId: "f-ops" });
const LOOSE = host({ id: "h-loose", label: "loose", folderId: null, protocol: "ftp", port: 21 });

let shell: FakeShell;
let calls: SentCall[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  localStorage.clear();
  calls = [];
  shell = installFakeShell((call) => {
    calls.push(call);
    const folderDeleted = calls.some((sent) => sent.cmd === "delete_folder");
    if (call.cmd === "list_hosts") {
      const hosts = useHostLibrary.getState().hosts.filter((h) => h.id !== "gone");
      return JSON.stringify({ ok: folderDeleted ? hosts.map((h) => ({ ...h, folderId: null })) : hosts });
    }
    if (call.cmd === "list_folders") return JSON.stringify({ ok: folderDeleted ? [] : useHostLibrary.getState().folders });
    if (call.cmd === "create_folder") return JSON.stringify({ ok: { id: "f-new", name: call.args.name, parentId: null } });
    return JSON.stringify({ ok: null });
  });
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], activeTabId: null });
  useHostLibrary.setState({ hosts: [GATE, LOOSE], folders: [OPS], loading: false, searchQuery: "", selectedProtocolFilter: "all" });
});

afterEach(() => {
  unmountAll();
  shell.remove();
  vi.useRealTimers();
});

function show(props: Partial<HostSidebarProps> = {}) {
  return mount(
    <HostSidebar
      overviewShown
      onAddHost={() => {}}
      onEditHost={() => {}}
      onOpenQuickConnect={() => {}}
      onShowHosts={() => {}}
      onCopyLaunchLink={async () => true}
      {...props}
    />,
  );
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-testid="sidebar-host"][data-host-id="${id}"]:not([data-pinned])`)!;
const menuItem = (id: string) => document.querySelector<HTMLElement>(`[data-testid="menu-item-${id}"]`);

describe("host sidebar", () => {
  it("shows folder names as text and opens a host once for a double-click", () => {
    const view = show();
    expect(view.get("sidebar-folder-name").textContent).toBe("<i>Ops</i>");
    expect(view.get("sidebar-folder").querySelector("i")).toBeNull();
    act(() => {
      row("h-gate").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
      row("h-gate").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 2 }));
    });
    expect(useTabStore.getState().tabs.map((tab) => tab.hostId)).toEqual(["h-gate"]);
  });

  it("lets the second click of a double-click act on no row that slid under the pointer", () => {
    const view = show();
    act(() => {
      row("h-loose").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
      view.get("sidebar-folder").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 2 }));
      // A source that does not count clicks: the time tells.
      view.get("sidebar-folder").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
    });
    expect(view.get("sidebar-folder").getAttribute("aria-expanded")).toBe("true");
    expect(useTabStore.getState().tabs).toHaveLength(1);
  });

  it("deletes a host only on the second request, within the armed time", async () => {
    show();
    click(row("h-gate").querySelector('[data-testid="sidebar-host-actions"]')!);
    click(menuItem("del-host")!);
    expect(calls.some((call) => call.cmd === "delete_host")).toBe(false);
    act(() => vi.advanceTimersByTime(2900));
    expect(row("h-gate").querySelector('[data-testid="sidebar-host-confirm-delete"]')).toBeNull();

    click(row("h-gate").querySelector('[data-testid="sidebar-host-actions"]')!);
    click(menuItem("del-host")!);
    click(row("h-gate").querySelector('[data-testid="sidebar-host-confirm-delete"]')!);
    await flush();
    expect(calls.filter((call) => call.cmd === "delete_host").map((call) => call.args)).toEqual([{ id: "h-gate" }]);
    expect(row("h-gate")).toBeNull();
  });

  it("deletes a folder at once from its menu, and its hosts move up", async () => {
    const view = show();
    click(view.get("sidebar-folder-actions"));
    click(menuItem("delete-folder")!);
    await flush();
    expect(calls.filter((call) => call.cmd === "delete_folder").map((call) => call.args)).toEqual([{ id: "f-ops" }]);
    // The reload that follows shows the library as the backend left it: the folder gone, its host ungrouped.
    expect(calls.map((call) => call.cmd)).toContain("list_folders");
    expect(view.container.querySelector('[data-testid="sidebar-folder"]')).toBeNull();
    expect(row("h-gate")).not.toBeNull();
    expect(view.container.querySelector('[data-testid="sidebar-notice"]')).toBeNull();
  });

  it("pins a host into storage and shows it in the pinned section", () => {
    const view = show();
    click(row("h-loose").querySelector('[data-testid="sidebar-host-actions"]')!);
    expect(menuItem("open-ftp")).not.toBeNull();
    expect(menuItem("open-split")).toBeNull();
    click(menuItem("pin-host")!);
    expect(JSON.parse(localStorage.getItem(PINNED_HOSTS_KEY)!)).toEqual(["h-loose"]);
    expect(view.container.querySelector('[data-pinned="true"][data-host-id="h-loose"]')).not.toBeNull();
  });

  it("creates a folder from the root menu and ignores an empty name", async () => {
    const view = show();
    click(view.get("sidebar-new"));
    click(menuItem("new-folder")!);
    const input = view.get<HTMLInputElement>("sidebar-new-folder-input");
    typeValue(input, "  Lab  ");
    click(view.get("sidebar-new-folder-ok"));
    await flush();
    expect(calls.filter((call) => call.cmd === "create_folder").map((call) => call.args)).toEqual([{ name: "Lab", parentId: null }]);

    click(view.get("sidebar-new"));
    click(menuItem("new-folder")!);
    click(view.get("sidebar-new-folder-ok"));
    await flush();
    expect(calls.filter((call) => call.cmd === "create_folder")).toHaveLength(1);
    expect(view.byTestId("sidebar-new-folder-input")).toBeNull();
  });

  it("renames a folder inline once, though Enter is followed by the field's blur", async () => {
    const view = show();
    click(view.get("sidebar-folder-actions"));
    click(menuItem("rename-folder")!);
    const input = view.get<HTMLInputElement>("sidebar-folder-rename");
    typeValue(input, " Ops 2 ");
    act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      input.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
    });
    await flush();
    expect(calls.filter((call) => call.cmd === "rename_folder").map((call) => call.args)).toEqual([{ id: "f-ops", name: "Ops 2" }]);
  });

  it("reads as loading, not as an empty library, until the first listing has answered", () => {
    useHostLibrary.setState({ hosts: [], folders: [], loading: true });
    const view = show();
    expect(view.get("sidebar-loading").textContent).toBe("Loading saved hosts…");
    expect(view.byTestId("sidebar-empty")).toBeNull();
    expect(view.byTestId("sidebar-add-first-host")).toBeNull();
    expect(view.byTestId("sidebar-host-total")).toBeNull();
    act(() => useHostLibrary.setState({ loading: false }));
    expect(view.byTestId("sidebar-loading")).toBeNull();
    expect(view.byTestId("sidebar-empty")).not.toBeNull();
    expect(view.get("sidebar-host-total").textContent).toBe("0");
  });

  it("filters the list by what was typed in the search field", async () => {
    const view = show();
    const field = view.get("sidebar-search") as HTMLInputElement;
    typeValue(field, "loose");
    // The key's own frame shows the field alone; the list follows once it is drawn.
    expect(field.value).toBe("loose");
    expect(view.get("sidebar-list").dataset.query).toBe("");
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS));
    expect(view.get("sidebar-list").dataset.query).toBe("loose");
    expect([...document.querySelectorAll<HTMLElement>('[data-testid="sidebar-host"]')].map((r) => r.dataset.hostId)).toEqual(["h-loose"]);
  });

  it("draws a search answer in the list alone: the sidebar around it and the rows that stay are left as they were", async () => {
    const labels = ["alpha-1", "web-2", "web-3", "web-4"];
    useHostLibrary.setState({ hosts: labels.map((label) => host({ id: `h-${label}`, label, host: `${label}.lan`, folderId: null })), folders: [] });
    const view = show();
    const list = view.get("sidebar-list");
    const kept = labels.slice(1).map((label) => row(`h-${label}`));
    typeValue(view.get<HTMLInputElement>("sidebar-search"), "web");

    const records: MutationRecord[] = [];
    const writes = new MutationObserver((seen) => records.push(...seen));
    writes.observe(view.container, { subtree: true, attributes: true, childList: true, characterData: true });
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS));
    await flush();
    writes.disconnect();

    expect(list.dataset.query).toBe("web");
    const rendered = renderedInLastCommit(view.container);
    expect(rendered).toContain("SidebarList");
    expect(rendered.filter((name) => ["HostSidebar", "SidebarHeader", "SidebarSearch", "DrawnRow"].includes(name))).toEqual([]);
    // The rows that stay are the same elements, and nothing is written to them or to a box of
    // their own: the answer removes the row that went and gives the list its query and height.
    expect(labels.slice(1).map((label) => row(`h-${label}`))).toEqual(kept);
    const removed = records.flatMap((record) => [...record.removedNodes]);
    expect(removed.map((node) => (node as HTMLElement).dataset.hostId)).toEqual(["h-alpha-1"]);
    expect(records.filter((record) => record.type === "childList" && record.addedNodes.length > 0)).toEqual([]);
    const written = records.filter((record) => record.type !== "childList").map((record) => record.target);
    expect(written.every((target) => target === list || target === list.firstElementChild)).toBe(true);
  });

  it("takes every key in the field at once while a large library's list catches up a slice at a time", async () => {
    const many = Array.from({ length: 20_000 }, (_, i) => host({ id: `h-${i}`, label: `node-${i}`, folderId: i % 2 ? "f-ops" : null }));
    useHostLibrary.setState({ hosts: many });
    const view = show();
    const field = view.get("sidebar-search") as HTMLInputElement;
    const list = view.get("sidebar-list");
    const typed = ["n", "no", "node-1999", "node-19999"];
    const seen: string[] = [];
    for (const value of typed) {
      typeValue(field, value);
      await flush();
      // The field shows the key whether or not the list has answered it yet.
      seen.push(field.value);
    }
    expect(seen).toEqual(typed);
    await vi.waitFor(() => expect(list.dataset.query).toBe("node-19999"), { timeout: 20_000, interval: 5 });
    expect([...document.querySelectorAll<HTMLElement>('[data-testid="sidebar-host"]')].map((r) => r.dataset.hostId)).toEqual(["h-19999"]);
  });

  it("shows a failure of the backend as the notice", async () => {
    shell.respond(() => JSON.stringify({ err: "Folder not found" }));
    const view = show();
    click(row("h-gate").querySelector('[data-testid="sidebar-host-actions"]')!);
    click(menuItem("move-root")!);
    await flush();
    expect(view.get("sidebar-notice").textContent).toBe("Folder not found");
    act(() => vi.advanceTimersByTime(2700));
    expect(view.byTestId("sidebar-notice")).toBeNull();
  });
});
