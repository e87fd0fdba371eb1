// No module of the interface imports itself back through others, type-only imports included: a
// circle makes the order modules load in decide what a module sees at start (the bridge's `call`,
// a store's slices), and hides which layer rests on which.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const IMPORT = /(?:^|\n)\s*(?:import|export)\s+(?:type\s+)?(?:[^'";]*?\sfrom\s+)?["'](\.[^"']*)["']|import\(\s*["'](\.[^"']*)["']\s*\)/g;

/** Relative imports of each module, resolved to modules of the same set. */
function importGraph(sources: Map<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of sources) {
    const targets = new Set<string>();
    for (const match of text.matchAll(IMPORT)) {
      const base = join(dirname(file), match[1] ?? match[2]);
      const found = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find((c) =>
        sources.has(c),
      );
      if (found) targets.add(found);
    }
    graph.set(file, [...targets]);
  }
  return graph;
}

/** The strongly connected components of more than one module, or of one that imports itself. */
function circles(graph: Map<string, string[]>): string[][] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const component: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      component.push(w);
    } while (w !== v);
    if (component.length > 1 || graph.get(v)!.includes(v)) found.push(component.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

function interfaceModules(dir: string, into = new Map<string, string>()): Map<string, string> {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) interfaceModules(path, into);
    else if (/\.tsx?$/.test(entry.name) && !/\.(test|d)\.tsx?$/.test(entry.name)) into.set(path, readFileSync(path, "utf8"));
  }
  return into;
}

describe("import circles", () => {
  it("are found through value, type-only, re-export and dynamic imports", () => {
    const sources = new Map([
      ["/m/a.ts", 'import { b } from "./b";\n'],
      ["/m/b.ts", 'import type {\n  C,\n} from "./c/index";\n'],
      ["/m/c/index.ts", 'export { a } from "../a";\n'],
      ["/m/d.ts", 'const e = import("./e");\n'],
      ["/m/e.tsx", 'import "./d";\nimport { x } from "zustand";\n'],
      ["/m/f.ts", 'import { a } from "./a";\n'],
    ]);
    expect(circles(importGraph(sources))).toEqual([
      ["/m/a.ts", "/m/b.ts", "/m/c/index.ts"],
      ["/m/d.ts", "/m/e.tsx"],
    ]);
  });

  it("are none among the interface's modules", () => {
    const found = circles(importGraph(interfaceModules(SRC)));
    expect(found.map((c) => c.map((f) => relative(SRC, f)))).toEqual([]);
  });
});
