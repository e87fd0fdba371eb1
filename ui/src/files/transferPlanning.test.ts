import { describe, expect, it } from "vitest";
import { keepBothName, planSingles, sourcesFor, type TargetEntry, type TargetSide } from "./transferPlanning";
import { modeFromOctalField, modeFromPermissions, octalText } from "./permissions";

function side(entries: TargetEntry[], busy: string[] = []): TargetSide {
  return { entries, busy: (name) => busy.includes(name) };
}
const file = (name: string): TargetEntry => ({ name, isDir: false });
const dir = (name: string): TargetEntry => ({ name, isDir: true });

describe("keep-both names", () => {
  it.each<[string, string[], string]>([
    ["report.tar.gz", [], "report.tar (1).gz"],
    [".bashrc", [], ".bashrc (1)"],
    ["a.txt", ["a (1).txt"], "a (2).txt"],
    ["noext", ["noext (1)", "noext (2)"], "noext (3)"],
    ["trailing.", [], "trailing (1)."],
  ])("%s with %j taken gives %s", (name, taken, expected) => {
    expect(keepBothName(name, (candidate) => taken.includes(candidate))).toBe(expected);
  });
});

describe("single-file planning", () => {
  it("queues free names and stops at the first taken one with the rest left for later", () => {
    const plan = planSingles("upload", sourcesFor(["/l/new.txt", "/l/a.txt", "/l/b.txt"]), "/r", side([file("a.txt"), file("b.txt")]));
    expect(plan.queue).toEqual([{ sourcePath: "/l/new.txt", name: "new.txt" }]);
    expect(plan.prompt).toMatchObject({ fileName: "a.txt", canOverwrite: true, remaining: [{ path: "/l/b.txt", name: "b.txt" }], targetDir: "/r" });
  });

  it.each<[string, TargetSide, boolean]>([
    ["an existing file may be overwritten", side([file("x")]), true],
    ["a folder of that name may not", side([dir("x")]), false],
    ["a target a running transfer writes offers keep-both only", side([], ["x"]), false],
    ["nor may an existing file that a transfer is writing", side([file("x")], ["x"]), false],
  ])("%s", (_name, target, canOverwrite) => {
    expect(planSingles("upload", sourcesFor(["/l/x"]), "/r", target).prompt).toMatchObject({ fileName: "x", canOverwrite });
  });

  it("two sources of one name in a pass: the second meets the first's transfer", () => {
    const plan = planSingles("download", sourcesFor(["/r1/same", "/r2/same"]), "/l", side([]));
    expect(plan.queue).toHaveLength(1);
    expect(plan.prompt).toMatchObject({ fileName: "same", canOverwrite: false, remaining: [] });
  });

  it("hostile remote names of a download are skipped with a notice, never joined", () => {
    const listing = [
      { name: "..", path: "/srv/.." },
      { name: "../../.ssh/authorized_keys", path: "/srv/../../.ssh/authorized_keys" },
      { name: "nul\0byte", path: "/srv/nul\0byte" },
      { name: "", path: "/srv/" },
      { name: "ok", path: "/srv/ok" },
    ];
    const plan = planSingles("download", sourcesFor(listing.map((e) => e.path), listing), "/home/me", side([]));
    expect(plan.queue).toEqual([{ sourcePath: "/srv/ok", name: "ok" }]);
    expect(plan.skipped).toEqual(["..", "../../.ssh/authorized_keys", "nul\0byte", ""]);
    expect(plan.prompt).toBeNull();
  });
});

describe("permission modes", () => {
  it.each<[string | null, number]>([
    [null, 0o644],
    ["", 0o644],
    ["drwxr-sr-x", 0o755],
    ["-rw-------", 0o600],
    [" 0755 ", 0o755],
    ["1777", 0o777],
    ["lrwxrwxrwx", 0o777],
    ["rwx", 0o644],
    ["0x1f", 0o644],
  ])("%j gives %o", (text, mode) => expect(modeFromPermissions(text)).toBe(mode));

  it.each<[string, number]>([
    ["7", 0o644],
    ["744", 0o744],
    ["74", 0o644],
    ["789", 0o644],
    ["0644", 0o644],
  ])("octal field %j over 644 gives %o", (text, mode) => expect(modeFromOctalField(text, 0o644)).toBe(mode));

  it("shows three digits", () => expect(octalText(0o7)).toBe("007"));
});
