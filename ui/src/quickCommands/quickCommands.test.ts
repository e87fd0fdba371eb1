import { afterEach, describe, expect, it, vi } from "vitest";
import { registerPaneInput, registerPaneTextProvider } from "../terminal/paneRegistries";
import {
  isDangerousCommand,
  isValidQuickCommand,
  loadQuickCommands,
  parseQuickCommands,
  QUICK_COMMANDS_STORAGE_KEY,
  readPaneText,
  saveQuickCommands,
  sendAssistantCommand,
  sendToPane,
} from "./quickCommands";

describe("quick command validity", () => {
  it.each([
    ["plain", "uptime", "uptime", true],
    ["40-character name", "n".repeat(40), "ls", true],
    ["41-character name", "n".repeat(41), "ls", false],
    ["blank name", "   ", "ls", false],
    ["blank command", "x", "   ", false],
    ["2048-character command", "x", "c".repeat(2048), true],
    ["2049-character command", "x", "c".repeat(2049), false],
    ["tab in the command", "x", "a\tb", false],
    ["newline in the command", "x", "ls\nrm -rf /", false],
    ["ESC in the name", "x\u001b", "ls", false],
    ["C1 control", "x", "a\u0085", false],
    ["line separator", "x", "a\u2028b", false],
    ["right-to-left override", "x", "echo \u202eabc", false],
    ["isolate", "x", "echo \u2066abc", false],
    ["Chinese name", "查看负载", "uptime", true],
  ])("%s", (_case, name, command, valid) => {
    expect(isValidQuickCommand(name, command)).toBe(valid);
  });
});

describe("dangerous commands", () => {
  it.each([
    ["sudo rm -rf /tmp/x", true],
    ["/usr/bin/rm -f a", true],
    ["pkill -9 node", true],
    ["kill -9 1234", true],
    ["chmod -R 777 /srv", true],
    ["ls; rm x", true],
    ["echo hi && dd if=/dev/zero of=/dev/sda", true],
    ["mkfs.ext4 /dev/sdb1", true],
    ["mkfs /dev/sdb1", true],
    ['sh -c "reboot"', true],
    ["(shutdown -h now)", true],
    ["`halt`", true],
    ["x|poweroff", true],
    [":(){ :|:& };:", true],
    ["rmdir x", false],
    ["RM x", false],
    ["chmod -R 755 /srv", false],
    ["kill -15 1", false],
    ["firmware update", false],
    ["echo rm-old", false],
    // A path ending in a listed word counts, erring on the side of a review.
    ["cd /tmp/rm", true],
    ["uptime", false],
  ])("%s", (command, dangerous) => {
    expect(isDangerousCommand(command)).toBe(dangerous);
  });
});

describe("stored quick commands", () => {
  const valid = (i: number) => ({ id: `id-${i}`, name: `n${i}`, command: `echo ${i}` });

  it("keep the first 60 valid records with distinct ids, and only their three fields", () => {
    const list = [
      { ...valid(0), extra: "dropped" },
      valid(0), // duplicate id
      { id: "tab", name: "t", command: "a\tb" },
      null,
      "text",
      { id: "", name: "x", command: "ls" },
      { id: "num", name: 5, command: "ls" },
      ...Array.from({ length: 70 }, (_, i) => valid(i + 1)),
    ];
    const loaded = parseQuickCommands(JSON.stringify(list));
    expect(loaded).toHaveLength(60);
    expect(loaded[0]).toEqual(valid(0));
    expect(loaded[59]).toEqual(valid(59));
    expect(new Set(loaded.map((entry) => entry.id)).size).toBe(60);
  });

  it.each([["not json", "{"], ["an object", '{"a":1}'], ["missing", null]])("%s gives an empty list", (_case, stored) => {
    expect(parseQuickCommands(stored)).toEqual([]);
  });

  it("a storage that throws reads as empty and fails a save loudly", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    expect(loadQuickCommands(broken)).toEqual([]);
    expect(() => saveQuickCommands([valid(1)], broken)).toThrow("quota");
  });

  it("round-trip through local storage under its key", () => {
    saveQuickCommands([valid(1), valid(2)]);
    expect(JSON.parse(localStorage.getItem(QUICK_COMMANDS_STORAGE_KEY)!)).toEqual([valid(1), valid(2)]);
    expect(loadQuickCommands()).toEqual([valid(1), valid(2)]);
    localStorage.removeItem(QUICK_COMMANDS_STORAGE_KEY);
  });
});

describe("sending to a pane", () => {
  const removals: (() => void)[] = [];
  afterEach(() => {
    while (removals.length) removals.pop()!();
  });

  it("goes through the pane's handler, and refuses invalid records and missing panes", async () => {
    const handler = vi.fn(async () => true);
    removals.push(registerPaneInput("p1", handler));
    const target = { paneId: "p1", sessionId: "s1", title: "one" };
    await expect(sendToPane(target, { name: "x", command: "uptime" }, true, false)).resolves.toBe(true);
    expect(handler).toHaveBeenCalledWith("s1", "uptime", true, false);
    await expect(sendToPane(target, { name: "x", command: "a\nb" }, true, false)).resolves.toBe(false);
    await expect(sendToPane({ ...target, sessionId: null }, { name: "x", command: "ls" }, true, false)).resolves.toBe(false);
    await expect(sendToPane({ ...target, paneId: "gone" }, { name: "x", command: "ls" }, true, false)).resolves.toBe(false);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("assistant commands lose their CRs and blanks and never pause broadcast", async () => {
    const handler = vi.fn(async () => true);
    removals.push(registerPaneInput("p2", handler));
    await expect(sendAssistantCommand("p2", "s2", "  ls -l\r\n", false)).resolves.toBe(true);
    expect(handler).toHaveBeenCalledWith("s2", "ls -l", false, false);
    await expect(sendAssistantCommand("p2", "s2", " \r ", true)).resolves.toBe(false);
  });

  it("pane text comes from its provider, or is empty", () => {
    removals.push(registerPaneTextProvider("p3", () => "last lines"));
    expect(readPaneText("p3")).toBe("last lines");
    expect(readPaneText("")).toBe("");
    expect(readPaneText("none")).toBe("");
  });
});
