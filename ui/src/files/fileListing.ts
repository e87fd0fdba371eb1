// What a pane shows of its listing: hidden names only when asked for, and names containing the
// filter text, compared in lower case. Selection and transfers act on what is shown.

import type { FileEntry } from "../bridge";

export function visibleEntries(entries: readonly FileEntry[], showHidden: boolean, filter: string): FileEntry[] {
  const needle = filter.trim().toLowerCase();
  return entries.filter(
    (entry) => (showHidden || !entry.name.startsWith(".")) && (needle === "" || entry.name.toLowerCase().includes(needle)),
  );
}

const CODE_EXTENSIONS = new Set(["ts", "tsx", "js", "rs", "py", "go", "json", "yaml", "yml", "toml", "sh", "conf", "md"]);

export function isCodeFile(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && CODE_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/** The drag payload between the panes. */
export const PANE_DRAG_TYPE = "application/x-zelvaterm-paths";

export interface PaneDragPayload {
  side: "local" | "remote";
  paths: string[];
}

/** The payload of a drop, or null when it is not one the panes wrote. */
export function parsePaneDrag(text: string): PaneDragPayload | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const { side, paths } = value as Record<string, unknown>;
  if (side !== "local" && side !== "remote") return null;
  if (!Array.isArray(paths) || !paths.every((path) => typeof path === "string")) return null;
  return { side, paths: paths as string[] };
}
