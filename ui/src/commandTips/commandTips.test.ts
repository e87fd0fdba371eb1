import { describe, expect, it } from "vitest";
import {
  canSavePack,
  checkPack,
  commandLine,
  displayLine,
  loadStoredPacks,
  MAX_PACK_FILE_BYTES,
  readPackFile,
  searchPacks,
  shellQuote,
  withPack,
  type CommandPack,
  type PackCommand,
} from "./packs";
import { COMMAND_TIPS, searchTips } from "./tips";

function cmd(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    name: "Tail logs",
    description: "Show the last lines of a service log",
    command: "journalctl",
    args: ["-u", "{{unit}}", "-n", "{{lines}}"],
    parameters: [
      { name: "unit", label: "Unit", defaultValue: "nginx" },
      { name: "lines", label: "Lines" },
    ],
    ...overrides,
  };
}

function pack(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return { version: 1, name: " Ops team ", commands: [cmd()], ...overrides };
}

describe("tips", () => {
  it("has the 37 tips, each command once", () => {
    expect(COMMAND_TIPS).toHaveLength(37);
    expect(new Set(COMMAND_TIPS.map((t) => t.command)).size).toBe(37);
  });

  it.each([
    ["disk", "all", ["df -h", "docker system df"]],
    ["k8s pods", "all", ["kubectl get pods -n my-namespace -o wide"]],
    ["  DISK  ", "all", ["df -h", "docker system df"]],
    ["磁盘", "all", ["df -h", "docker system df"]],
    ["", "k3s", COMMAND_TIPS.filter((t) => t.category === "k3s").map((t) => t.command)],
    ["disk", "system", ["df -h"]],
    ["no such thing", "all", []],
  ] as const)("search %j in %s", (search, category, commands) => {
    expect(searchTips(COMMAND_TIPS, category, search).map((t) => t.command)).toEqual(commands);
  });
});

describe("pack validation", () => {
  it("normalises a good pack and drops unknown keys", () => {
    const result = checkPack(pack({ extra: true, commands: [cmd({ name: " Tail logs ", colour: "red" })] }));
    expect(result).toEqual({
      ok: true,
      pack: {
        version: 1,
        name: "Ops team",
        commands: [
          {
            name: "Tail logs",
            description: "Show the last lines of a service log",
            command: "journalctl",
            args: ["-u", "{{unit}}", "-n", "{{lines}}"],
            parameters: [{ name: "unit", label: "Unit", defaultValue: "nginx" }, { name: "lines", label: "Lines" }],
          },
        ],
      },
    });
    expect(checkPack(pack({ commands: [{ name: "Up", description: "Uptime", command: "uptime" }] })).ok).toBe(true);
  });

  const file = { ok: false, error: "invalidFile" };
  const second = { ok: false, error: "invalidCommand", index: 2 };
  it.each([
    ["version 2", pack({ version: 2 }), file],
    ["version as text", pack({ version: "1" }), file],
    ["blank name", pack({ name: "  " }), file],
    ["name of 61 characters", pack({ name: "x".repeat(61) }), file],
    ["name with a control character", pack({ name: "Ops\u202eteam" }), file],
    ["no commands", pack({ commands: [] }), file],
    ["31 commands", pack({ commands: Array.from({ length: 31 }, (_, i) => cmd({ name: `c${i}` })) }), file],
    ["not an object", [pack()], file],
    ["placeholder with blanks", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["-u", "{{ unit }}", "-n", "{{lines}}"] })] }), second],
    ["text around a placeholder", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["-u", "x{{unit}}", "-n", "{{lines}}"] })] }), second],
    ["undeclared placeholder", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["{{unit}}", "{{lines}}", "{{more}}"] })] }), second],
    ["parameter never used", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["-u", "{{unit}}"] })] }), second],
    ["parameter declared twice", pack({
      commands: [cmd({ name: "a" }), cmd({ parameters: [{ name: "unit", label: "U" }, { name: "unit", label: "U2" }, { name: "lines", label: "L" }] })],
    }), second],
    ["repeated name in other case", pack({ commands: [cmd(), cmd({ name: "TAIL LOGS" })] }), second],
    ["executable with a blank", pack({ commands: [cmd({ name: "a" }), cmd({ command: "rm -rf" })] }), second],
    ["executable starting with a dash", pack({ commands: [cmd({ name: "a" }), cmd({ command: "-x" })] }), second],
    ["executable with a semicolon", pack({ commands: [cmd({ name: "a" }), cmd({ command: "ls;id" })] }), second],
    ["argument with a newline", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["-u", "{{unit}}\n", "{{lines}}"] })] }), second],
    ["blank default value", pack({ commands: [cmd({ name: "a" }), cmd({ parameters: [{ name: "unit", label: "U", defaultValue: " " }, { name: "lines", label: "L" }] })] }), second],
    ["bad parameter name", pack({ commands: [cmd({ name: "a" }), cmd({ args: ["{{1x}}"], parameters: [{ name: "1x", label: "X" }] })] }), second],
    ["command line over 2048", pack({ commands: [cmd({ name: "a" }), cmd({ args: [...Array(5).fill("y".repeat(410)), "{{unit}}", "{{lines}}"] })] }), second],
  ])("%s", (_name, value, expected) => {
    expect(checkPack(value)).toEqual(expected);
  });

  it("accepts a file of exactly 64 KiB and refuses one byte more, bad UTF-8 and non-JSON", () => {
    const base = JSON.stringify(pack());
    const exact = new TextEncoder().encode(base + " ".repeat(MAX_PACK_FILE_BYTES - base.length));
    expect(exact.length).toBe(MAX_PACK_FILE_BYTES);
    expect(readPackFile(exact).ok).toBe(true);
    const over = new TextEncoder().encode(base + " ".repeat(MAX_PACK_FILE_BYTES - base.length + 1));
    expect(readPackFile(over)).toEqual({ ok: false, error: "invalidFile" });
    expect(readPackFile(new Uint8Array([0x7b, 0xff, 0x7d]))).toEqual({ ok: false, error: "invalidFile" });
    expect(readPackFile(new TextEncoder().encode("{version: 1}"))).toEqual({ ok: false, error: "invalidFile" });
  });
});

describe("stored packs", () => {
  const named = (name: string): CommandPack => (checkPack(pack({ name })) as { pack: CommandPack }).pack;

  it("drops invalid packs, reads only twelve, and lets a later same-named pack replace in place", () => {
    const list = [pack({ name: "A" }), { version: 9 }, pack({ name: "B" }), pack({ name: "a", commands: [cmd({ name: "new" })] })];
    const loaded = loadStoredPacks(JSON.stringify(list));
    expect(loaded.map((p) => p.name)).toEqual(["a", "B"]);
    expect(loaded[0]!.commands[0]!.name).toBe("new");
    const many = Array.from({ length: 14 }, (_, i) => pack({ name: `p${i}` }));
    expect(loadStoredPacks(JSON.stringify(many))).toHaveLength(12);
    expect(loadStoredPacks(null)).toEqual([]);
    expect(loadStoredPacks("{}")).toEqual([]);
    expect(loadStoredPacks("[")).toEqual([]);
    expect(loadStoredPacks(" ".repeat(786_433))).toEqual([]);
  });

  it("refuses a 13th distinct pack but lets a same-named one replace", () => {
    const twelve = Array.from({ length: 12 }, (_, i) => named(`p${i}`));
    expect(canSavePack(twelve, named("p12"))).toBe(false);
    expect(canSavePack(twelve, named("P3"))).toBe(true);
    expect(withPack(twelve, named("P3")).map((p) => p.name)[3]).toBe("P3");
    expect(canSavePack(twelve.slice(1), named("new"))).toBe(true);
  });
});

describe("shell quoting and command lines", () => {
  it.each([
    ["nginx.service", "nginx.service"],
    ["user@host:/srv/a,b%+=-_", "user@host:/srv/a,b%+=-_"],
    ["", "''"],
    ["two words", "'two words'"],
    ["it's", "'it'\\''s'"],
    ["$HOME", "'$HOME'"],
    ["`id`", "'`id`'"],
    ["$(reboot)", "'$(reboot)'"],
    ["a;b|c&d", "'a;b|c&d'"],
    ["line\nbreak", "'line\nbreak'"],
    ["*.log", "'*.log'"],
    ["~root", "'~root'"],
    ["\"quoted\"", "'\"quoted\"'"],
    ["back\\slash", "'back\\slash'"],
  ])("shellQuote(%j) is %s", (value, quoted) => {
    expect(shellQuote(value)).toBe(quoted);
  });

  const command = (checkPack(pack()) as { pack: CommandPack }).pack.commands[0]!;

  it.each([
    [{ unit: "nginx", lines: "50" }, "journalctl -u nginx -n 50"],
    [{ unit: "my app", lines: "50" }, "journalctl -u 'my app' -n 50"],
    [{ unit: "x'; reboot; echo '", lines: "1" }, "journalctl -u 'x'\\''; reboot; echo '\\''' -n 1"],
    [{ unit: "$(id)", lines: "`id`" }, "journalctl -u '$(id)' -n '`id`'"],
    [{ unit: "a\nb", lines: "1" }, null],
    [{ unit: "a\u001b[2J", lines: "1" }, null],
    [{ unit: "  ", lines: "1" }, null],
    [{ unit: "x".repeat(257), lines: "1" }, null],
    [{ unit: "nginx" }, null],
  ])("commandLine(%j) is %j", (values, line) => {
    expect(commandLine(command, values)).toBe(line);
  });

  it("shows placeholders as written and quotes other arguments in the display line", () => {
    const c: PackCommand = { ...command, args: ["-u", "{{unit}}", "--grep", "a b", "{{lines}}"] };
    expect(displayLine(c)).toBe("journalctl -u {{unit}} --grep 'a b' {{lines}}");
  });

  it("searches packs by pack name, command name, description and display line", () => {
    const packs = [(checkPack(pack()) as { pack: CommandPack }).pack, (checkPack(pack({ name: "Other", commands: [{ name: "Disk", description: "Free space", command: "df", args: ["-h"] }] })) as { pack: CommandPack }).pack];
    expect(searchPacks(packs, "OPS").map((e) => e.pack.name)).toEqual(["Ops team"]);
    expect(searchPacks(packs, " df -h ").map((e) => e.commands[0]!.name)).toEqual(["Disk"]);
    expect(searchPacks(packs, "{{unit}}").map((e) => e.pack.name)).toEqual(["Ops team"]);
    expect(searchPacks(packs, "nothing")).toEqual([]);
  });
});
