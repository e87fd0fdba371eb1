import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, mount, unmountAll } from "../test/render";
import { buildWorkspaceFromHosts, exportedWorkspaceText, WORKSPACE_LIBRARY_KEY, type WorkspaceEntry } from "./workspaceDocument";
import { WorkspaceLibrary } from "./WorkspaceLibrary";

const ok = (value: unknown) => JSON.stringify({ ok: value });
const err = (value: unknown) => JSON.stringify({ err: value });

const web = host({ id: "h-web", label: "web", host: "web.internal" });
const db = host({ id: "h-db", label: "db", host: "db.internal" });
let shell: FakeShell | undefined;

function stored(): WorkspaceEntry[] {
  return JSON.parse(localStorage.getItem(WORKSPACE_LIBRARY_KEY) ?? "[]") as WorkspaceEntry[];
}

function open(onAddProfile = vi.fn()) {
  const view = mount(<WorkspaceLibrary visible onClose={() => {}} onAddProfile={onAddProfile} />);
  return { view, onAddProfile };
}

const texts = (id: string) => [...document.querySelectorAll(`[data-testid="${id}"]`)].map((e) => e.textContent);

beforeEach(() => {
  localStorage.clear();
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null });
  useHostLibrary.setState({ hosts: [web, db], folders: [], loading: false });
});

afterEach(() => {
  unmountAll();
  shell?.remove();
  shell = undefined;
});

describe("workspace library dialog", () => {
  it("shows a library that fails to load with its error and the file actions disabled", () => {
    localStorage.setItem(WORKSPACE_LIBRARY_KEY, JSON.stringify([{ id: "a" }, { id: "a" }]));
    const { view } = open();
    expect(view.get("workspace-message").textContent).toBe(
      "The saved workspace library could not be loaded. Error: Unsupported Tarnwick workspace format or version",
    );
    for (const id of ["workspace-new", "workspace-import", "workspace-capture"])
      expect(view.get<HTMLButtonElement>(id).disabled, id).toBe(true);
    expect(view.get("workspace-list").textContent).toBe("No saved workspaces");
  });

  it("keeps Open disabled while a profile is missing and links it once the host exists", () => {
    const workspace = buildWorkspaceFromHosts("Pair", [web, db], null, [web, db]);
    localStorage.setItem(WORKSPACE_LIBRARY_KEY, JSON.stringify([{ id: "e1", workspace }]));
    useHostLibrary.setState({ hosts: [web] });
    const { view, onAddProfile } = open();
    const openButton = view.get<HTMLButtonElement>("workspace-open");
    expect(openButton.disabled).toBe(true);
    expect(openButton.title).toBe("Needs a local profile");
    click(view.get("workspace-add-profile"));
    expect(onAddProfile).toHaveBeenCalledWith({ label: "db", host: "db.internal", port: 22, username: "deploy" });
    act(() => useHostLibrary.setState({ hosts: [web, db] }));
    expect(texts("workspace-record").map((t) => t?.includes("Profile linked"))).toEqual([true, true]);
    expect(view.get<HTMLButtonElement>("workspace-open").disabled).toBe(false);
    click(view.get("workspace-open"));
    expect(useTabStore.getState().tabs.map((t) => [t.title, t.projectWorkspaceId])).toEqual([["Pair", "e1"]]);
  });

  it("imports a file once, selects the same file's entry again, and shows backend failures as they are", async () => {
    const workspace = buildWorkspaceFromHosts("Imported", [web], null, [web, db]);
    shell = installFakeShell((call) => (call.cmd === "pick_workspace_file" ? ok(exportedWorkspaceText(workspace)) : ok(null)));
    const { view } = open();
    click(view.get("workspace-import"));
    await flush();
    click(view.get("workspace-import"));
    await flush();
    expect(texts("workspace-entry")).toEqual(["Imported1 host"]);
    expect(stored().length).toBe(1);

    shell.respond(() => err("Workspace file must be UTF-8"));
    click(view.get("workspace-import"));
    await flush();
    expect(view.get("workspace-message").textContent).toBe("Workspace file must be UTF-8");
    // A cancelled export says nothing; a written one says so.
    shell.respond(() => ok(false));
    click(view.get("workspace-export"));
    await flush();
    expect(view.byTestId("workspace-message")).toBeNull();
    shell.respond(() => ok(true));
    click(view.get("workspace-export"));
    await flush();
    expect(view.get("workspace-message").textContent).toBe("Workspace exported.");
    const exportCall = shell.calls.at(-1)!;
    expect(exportCall).toEqual({ cmd: "save_workspace_file", args: { name: "Imported", document: exportedWorkspaceText(workspace) } });
  });

  it.each([
    ["no tab", () => {}],
    ["a quick-connect tab", () => useTabStore.getState().openQuickConnectTab({ protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops", authType: "password" })],
    ["a local shell", () => useTabStore.getState().openLocalTab()],
  ])("with %s, Save current tab looks disabled, keeps its reason on hover and says it on a click", (_name, openTab) => {
    act(openTab);
    const { view } = open();
    const capture = view.get<HTMLButtonElement>("workspace-capture");
    expect(capture.getAttribute("aria-disabled")).toBe("true");
    expect(capture.title).toBe("Open a tab that uses saved SSH hosts first.");
    click(capture);
    expect(view.byTestId("workspace-name")).toBeNull();
    expect(view.get("workspace-message").textContent).toBe("Open a tab that uses saved SSH hosts first.");
    expect(view.get("workspace-message").getAttribute("role")).toBe("status");
  });

  it("saving the current tab of a workspace-opened tab replaces its entry in place", () => {
    const workspace = buildWorkspaceFromHosts("Pair", [web, db], null, [web, db]);
    const other = buildWorkspaceFromHosts("Other", [db], null, [web, db]);
    localStorage.setItem(WORKSPACE_LIBRARY_KEY, JSON.stringify([{ id: "o", workspace: other }, { id: "e1", workspace }]));
    const { view } = open();
    click(view.get("workspace-open"));
    // Open the second entry as a tab, then capture it under a new name.
    click(document.querySelectorAll<HTMLElement>('[data-testid="workspace-entry"]')[1]!);
    click(view.get("workspace-open"));
    unmountAll();
    const again = open();
    click(again.view.get("workspace-capture"));
    const name = again.view.get<HTMLInputElement>("workspace-name");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(name, "Renamed");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    click(again.view.get("workspace-save"));
    expect(stored().map((e) => [e.id, e.workspace.name])).toEqual([
      ["o", "Other"],
      ["e1", "Renamed"],
    ]);
  });
});
