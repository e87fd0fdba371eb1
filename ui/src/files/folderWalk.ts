// Folder transfers: a chosen folder is walked depth first in listing order and every file found is
// planned into the matching folder on the other side. One user action has one budget of files;
// the walk does not go deeper than twelve levels under the chosen folder. A file that already
// exists on the other side is replaced, without a question: only single files ask about names.

export const FOLDER_WALK_BUDGET = 500;
export const FOLDER_WALK_DEPTH = 12;

export interface WalkEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface FolderWalkIo {
  listSource(path: string): Promise<WalkEntry[]>;
  /** Whether a listed source entry is a folder to descend into (a failure counts as no). */
  isSourceDir(entry: WalkEntry): Promise<boolean>;
  joinTarget(directory: string, name: string): string;
}

export interface PlannedCopy {
  sourcePath: string;
  targetDir: string;
  name: string;
}

export interface FolderPlan {
  /** Target folders to create, parents before children. */
  folders: string[];
  files: PlannedCopy[];
  /** Names that cannot be a path segment on the other side; never joined into a path. */
  skipped: string[];
  /** The action's budget ran out; the rest of the files were left alone. */
  budgetSpent: boolean;
  /** A source folder could not be listed; the rest of the action was dropped. */
  aborted: boolean;
}

export interface WalkBudget {
  remaining: number;
}

export function newWalkBudget(): WalkBudget {
  return { remaining: FOLDER_WALK_BUDGET };
}

/**
 * Whether a name from a listing may become one segment of a path on the other side: empty, ".",
 * "..", and names holding a separator or NUL could point outside the folder being filled.
 */
export function isWalkableName(name: string): boolean {
  if (name === "" || name === "." || name === "..") return false;
  return !/[/\\\0]/.test(name);
}

export function emptyPlan(): FolderPlan {
  return { folders: [], files: [], skipped: [], budgetSpent: false, aborted: false };
}

/** Plans the chosen folders of one action into `targetDir`, sharing `budget` between them. */
export async function planFolders(
  chosen: readonly WalkEntry[],
  targetDir: string,
  io: FolderWalkIo,
  budget: WalkBudget,
): Promise<FolderPlan> {
  const plan = emptyPlan();

  // Returns false once the action must end (budget spent or a listing failed).
  async function walk(source: WalkEntry, parentTarget: string, depth: number): Promise<boolean> {
    const target = io.joinTarget(parentTarget, source.name);
    plan.folders.push(target);
    let children: WalkEntry[];
    try {
      children = await io.listSource(source.path);
    } catch {
      plan.aborted = true;
      return false;
    }
    for (const child of children) {
      if (!isWalkableName(child.name)) {
        plan.skipped.push(child.name);
        continue;
      }
      if (await io.isSourceDir(child).catch(() => false)) {
        if (depth + 1 > FOLDER_WALK_DEPTH) continue;
        if (!(await walk(child, target, depth + 1))) return false;
        continue;
      }
      if (budget.remaining <= 0) {
        plan.budgetSpent = true;
        return false;
      }
      budget.remaining -= 1;
      plan.files.push({ sourcePath: child.path, targetDir: target, name: child.name });
    }
    return true;
  }

  for (const folder of chosen) {
    if (!isWalkableName(folder.name)) {
      plan.skipped.push(folder.name);
      continue;
    }
    if (!(await walk(folder, targetDir, 0))) break;
  }
  return plan;
}
