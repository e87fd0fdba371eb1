// Which single files a transfer action queues, and where it must stop to ask: a name already in
// the target folder, or a target that a running transfer writes, opens the collision prompt for
// that file. Pure: the view hands in what the target side shows and which targets are busy.

import { baseName, isSafeRemoteName, splitExtension } from "../models/filePaths";

export type Direction = "upload" | "download";

export interface TargetEntry {
  name: string;
  isDir: boolean;
}

/** One file to carry: its path on the source side and the name it is listed under there. */
export interface TransferSource {
  path: string;
  name: string;
}

/** Sources for paths; a path in the source side's listing keeps the name the listing gave it. */
export function sourcesFor(paths: readonly string[], listed: readonly { name: string; path: string }[] = []): TransferSource[] {
  return paths.map((path) => ({ path, name: listed.find((entry) => entry.path === path)?.name ?? baseName(path) }));
}

export interface CollisionPrompt {
  direction: Direction;
  sourcePath: string;
  targetDir: string;
  fileName: string;
  /** False when the existing entry is a folder or a running transfer writes the target. */
  canOverwrite: boolean;
  remaining: TransferSource[];
}

export interface PlannedFile {
  sourcePath: string;
  name: string;
}

export interface SinglesPlan {
  queue: PlannedFile[];
  /** Remote names that could not become a local file name; they are skipped, never joined. */
  skipped: string[];
  prompt: CollisionPrompt | null;
}

export interface TargetSide {
  entries: readonly TargetEntry[];
  /** Whether an active transfer already writes this name in the target folder. */
  busy(name: string): boolean;
}

/**
 * The first name "base (n).ext" for n = 1, 2, ... that neither the target folder nor a running
 * transfer uses. The extension starts at the last dot unless that dot opens the name, so
 * "report.tar.gz" becomes "report.tar (1).gz" and ".bashrc" becomes ".bashrc (1)".
 */
export function keepBothName(name: string, taken: (candidate: string) => boolean): string {
  const { stem, extension } = splitExtension(name);
  for (let n = 1; ; n += 1) {
    const candidate = `${stem} (${n})${extension}`;
    if (!taken(candidate)) return candidate;
  }
}

export function nameTaken(side: TargetSide, name: string): boolean {
  return side.busy(name) || side.entries.some((entry) => entry.name === name);
}

/**
 * Walks the paths in order, queueing each free name, and stops at the first name that is taken:
 * the prompt carries that file and the paths after it. Names queued earlier in the same pass count
 * as busy for the ones after them.
 */
export function planSingles(
  direction: Direction,
  sources: readonly TransferSource[],
  targetDir: string,
  side: TargetSide,
): SinglesPlan {
  const queue: PlannedFile[] = [];
  const skipped: string[] = [];
  const queuedNames = new Set<string>();
  const busy = (name: string) => queuedNames.has(name) || side.busy(name);
  for (let index = 0; index < sources.length; index += 1) {
    const { path: sourcePath, name } = sources[index]!;
    if (direction === "download" && !isSafeRemoteName(name)) {
      skipped.push(name);
      continue;
    }
    if (name === "" || name === "." || name === "..") continue;
    const existing = side.entries.find((entry) => entry.name === name);
    if (existing || busy(name)) {
      return {
        queue,
        skipped,
        prompt: {
          direction,
          sourcePath,
          targetDir,
          fileName: name,
          canOverwrite: existing !== undefined && !existing.isDir && !busy(name),
          remaining: sources.slice(index + 1),
        },
      };
    }
    queuedNames.add(name);
    queue.push({ sourcePath, name });
  }
  return { queue, skipped, prompt: null };
}
