import { describe, expect, it } from "vitest";
import { FOLDER_WALK_BUDGET, FOLDER_WALK_DEPTH, newWalkBudget, planFolders, type FolderWalkIo, type WalkEntry } from "./folderWalk";
import { joinRemotePath } from "../models/filePaths";

// A tree of folders as nested objects: a string value is a file, an object a folder.
type Tree = { [name: string]: Tree | string };

function lookup(tree: Tree, path: string): Tree | undefined {
  let node: Tree | string | undefined = tree;
  for (const part of path.split("/").filter(Boolean)) {
    if (typeof node !== "object") return undefined;
    node = node[part];
  }
  return typeof node === "object" ? node : undefined;
}

function io(source: Tree, failing: string[] = []): FolderWalkIo & { listed: string[] } {
  const listed: string[] = [];
  const entries = (tree: Tree, path: string): WalkEntry[] => {
    const node = lookup(tree, path);
    if (!node) throw new Error(`no folder ${path}`);
    return Object.entries(node).map(([name, value]) => ({ name, path: joinRemotePath(path, name), isDir: typeof value === "object" }));
  };
  return {
    listed,
    async listSource(path) {
      listed.push(path);
      if (failing.includes(path)) throw new Error("Permission denied");
      return entries(source, path);
    },
    async isSourceDir(entry) {
      return entry.isDir;
    },
    joinTarget: joinRemotePath,
  };
}

const folder = (name: string): WalkEntry => ({ name, path: `/src/${name}`, isDir: true });

function filesNamed(count: number): Tree {
  return Object.fromEntries(Array.from({ length: count }, (_, i) => [`f${String(i).padStart(4, "0")}`, "x"]));
}

function nested(levels: number): Tree {
  let tree: Tree = { "leaf.txt": "x" };
  for (let level = levels; level >= 1; level -= 1) tree = { [`l${level}`]: tree, [`at${level - 1}.txt`]: "x" };
  return tree;
}

describe("folder walk budget and depth", () => {
  it("a folder with 600 files plans 500 and leaves the rest", async () => {
    const plan = await planFolders([folder("big")], "/dst", io({ src: { big: filesNamed(600) } }), newWalkBudget());
    expect(plan.files).toHaveLength(FOLDER_WALK_BUDGET);
    expect(plan.files.at(-1)!.name).toBe("f0499");
    expect(plan.budgetSpent).toBe(true);
  });

  it("one budget serves every folder of an action", async () => {
    const source = { src: { a: filesNamed(300), b: filesNamed(300) } };
    const plan = await planFolders([folder("a"), folder("b")], "/dst", io(source), newWalkBudget());
    expect(plan.files.filter((f) => f.targetDir === "/dst/a")).toHaveLength(300);
    expect(plan.files.filter((f) => f.targetDir === "/dst/b")).toHaveLength(200);
  });

  it("exactly the budget is not reported as cut short", async () => {
    const plan = await planFolders([folder("even")], "/dst", io({ src: { even: filesNamed(500) } }), newWalkBudget());
    expect(plan.files).toHaveLength(500);
    expect(plan.budgetSpent).toBe(false);
  });

  it(`enters ${FOLDER_WALK_DEPTH} nested levels and not the next`, async () => {
    const plan = await planFolders([folder("deep")], "/dst", io({ src: { deep: nested(FOLDER_WALK_DEPTH + 1) } }), newWalkBudget());
    const deepest = plan.folders.at(-1)!;
    expect(deepest.split("/").length - "/dst/deep".split("/").length).toBe(FOLDER_WALK_DEPTH);
    expect(plan.files.map((f) => f.name)).toContain(`at${FOLDER_WALK_DEPTH}.txt`);
    expect(plan.files.map((f) => f.name)).not.toContain("leaf.txt");
  });

  it("walks depth first in listing order, parents' folders before children's", async () => {
    const source = { src: { top: { "1.txt": "x", sub: { "2.txt": "x" }, "3.txt": "x" } } };
    const plan = await planFolders([folder("top")], "/dst", io(source), newWalkBudget());
    expect(plan.folders).toEqual(["/dst/top", "/dst/top/sub"]);
    expect(plan.files.map((f) => `${f.targetDir}/${f.name}`)).toEqual(["/dst/top/1.txt", "/dst/top/sub/2.txt", "/dst/top/3.txt"]);
  });

  it("a folder that cannot be listed ends the action with what was planned before it", async () => {
    const source = { src: { a: { one: "x", locked: { two: "x" }, three: "x" }, b: { four: "x" } } };
    const plan = await planFolders([folder("a"), folder("b")], "/dst", io(source, ["/src/a/locked"]), newWalkBudget());
    expect(plan.files.map((f) => f.name)).toEqual(["one"]);
    expect(plan.aborted).toBe(true);
  });
});

describe("folder walk names", () => {
  it("hostile names in a listing are skipped and never joined", async () => {
    const source = { src: { box: { "ok.txt": "x" } } };
    const hostile = io(source);
    const listSource = hostile.listSource;
    hostile.listSource = async (path) => [
      ...(await listSource(path)),
      { name: "..", path: "/src", isDir: true },
      { name: "../../etc/cron.d/x", path: "/etc/cron.d/x", isDir: false },
      { name: "a\\b", path: "/src/box/a\\b", isDir: false },
      { name: "nul\0", path: "/src/box/nul", isDir: false },
      { name: "", path: "/src/box/", isDir: false },
    ];
    const plan = await planFolders([folder("box")], "/dst", hostile, newWalkBudget());
    expect(plan.files).toEqual([{ sourcePath: "/src/box/ok.txt", targetDir: "/dst/box", name: "ok.txt" }]);
    expect(plan.skipped).toEqual(["..", "../../etc/cron.d/x", "a\\b", "nul\0", ""]);
  });
});
