import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { registerPaneInput, type PaneInputHandler } from "../terminal/paneRegistries";
import { stubSystemAppearance } from "../test/environment";
import { click, flush, mount, typeValue, unmountAll } from "../test/render";
import LinuxCommandTips from "./LinuxCommandTips";
import { PACKS_STORAGE_KEY } from "./packs";

const PACK = {
  version: 1,
  name: "Ops",
  commands: [
    {
      name: "Grep logs",
      description: "Search a log for a pattern",
      command: "grep",
      args: ["-n", "--", "{{pattern}}", "{{file}}"],
      parameters: [
        { name: "pattern", label: "Pattern" },
        { name: "file", label: "File", defaultValue: "/var/log/syslog" },
      ],
    },
  ],
};

function setPane(protocol: "ssh" | "local") {
  const leaf = { kind: "leaf" as const, paneId: "pane-1", sessionId: "session-1", title: "web-1", subtitle: "root@web-1:22", protocol };
  useTabStore.setState({
    tabs: [{ id: "tab-1", title: "web-1", kind: protocol === "ssh" ? "ssh" : "local", colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf, activePaneId: leaf.paneId, fileConnStatus: "idle" }],
    activeTabId: "tab-1",
    broadcastEnabled: false,
  });
}

async function pickFile(view: ReturnType<typeof mount>, text: string) {
  const input = view.get<HTMLInputElement>("command-packs-file");
  const file = new File([text], "ops.json", { type: "application/json" });
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  act(() => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await flush(20);
}

let writer: ReturnType<typeof vi.fn<PaneInputHandler>>;
let cleanup: () => void;

beforeEach(() => {
  stubSystemAppearance("dark");
  useLocaleThemeStore.getState().setLocale("en");
  localStorage.removeItem(PACKS_STORAGE_KEY);
  writer = vi.fn<PaneInputHandler>().mockResolvedValue(true);
  cleanup = registerPaneInput("pane-1", writer);
});
afterEach(() => {
  unmountAll();
  cleanup();
});

describe("LinuxCommandTips", () => {
  it("applies the initial search to the tips", () => {
    setPane("local");
    const view = mount(<LinuxCommandTips onClose={() => {}} initialSearch="disk" />);
    const commands = [...view.container.ownerDocument.querySelectorAll("[data-testid=command-tip-command]")].map((e) => e.textContent);
    expect(commands).toEqual(["df -h", "docker system df"]);
  });

  it("imports a pack, stores it, and inserts the quoted command line into the SSH pane without Enter", async () => {
    setPane("ssh");
    const onClose = vi.fn();
    const view = mount(<LinuxCommandTips onClose={onClose} />);
    click(view.get("command-packs-import"));
    await pickFile(view, JSON.stringify(PACK));
    expect(view.get("command-packs-preview").textContent).toContain("grep -n -- {{pattern}} {{file}}");
    click(view.get("command-packs-save"));
    expect(view.get("command-packs-message").textContent).toBe("Saved Ops");
    expect(JSON.parse(localStorage.getItem(PACKS_STORAGE_KEY)!)[0].name).toBe("Ops");

    click(view.get("command-pack-prepare"));
    expect(view.get<HTMLButtonElement>("command-pack-insert").disabled).toBe(true);
    typeValue(view.get<HTMLInputElement>("command-pack-param-pattern"), "it's $(id)");
    expect(view.get("command-pack-line").textContent).toBe("grep -n -- 'it'\\''s $(id)' /var/log/syslog");
    expect(view.get("command-pack-target").textContent).toBe("Target · web-1 · root@web-1:22");
    click(view.get("command-pack-insert"));
    await flush();
    expect(writer).toHaveBeenCalledWith("session-1", "grep -n -- 'it'\\''s $(id)' /var/log/syslog", false, true);
    expect(onClose).toHaveBeenCalled();
  });

  it("names the bad command of a file and offers no insertion without an SSH pane", async () => {
    setPane("local");
    const view = mount(<LinuxCommandTips onClose={() => {}} />);
    click(view.get("command-packs-import"));
    const bad = { ...PACK, commands: [PACK.commands[0], { ...PACK.commands[0], name: "GREP LOGS" }] };
    await pickFile(view, JSON.stringify(bad));
    expect(view.get("command-packs-message").textContent).toBe(
      "Check command 2. Use a unique name, a description, an executable and declared parameters.",
    );
    await pickFile(view, JSON.stringify(PACK));
    click(view.get("command-packs-save"));
    click(view.get("command-pack-prepare"));
    typeValue(view.get<HTMLInputElement>("command-pack-param-pattern"), "error");
    expect(view.get("command-pack-status").textContent).toBe("Connect an SSH pane to insert this command. You can also copy it.");
    expect(view.get<HTMLButtonElement>("command-pack-insert").disabled).toBe(true);
    expect(view.get<HTMLButtonElement>("command-pack-copy").disabled).toBe(false);
  });
});
