// Joining and splitting paths of both panes, and the check that keeps names sent by a server from
// steering where a download is written on this machine.

/** The remote side always uses "/" separators; a directory's trailing ones are dropped first. */
export function joinRemotePath(directory: string, name: string): string {
  if (directory === "/") return `/${name}`;
  return `${directory.replace(/\/+$/, "")}/${name}`;
}

export function parentRemotePath(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const cut = trimmed.lastIndexOf("/");
  if (cut <= 0) return "/";
  return trimmed.slice(0, cut);
}

/** This build runs on Linux: local paths are "/"-separated too. */
export function joinLocalPath(directory: string, name: string): string {
  return joinRemotePath(directory, name);
}

export function parentLocalPath(path: string): string {
  return parentRemotePath(path);
}

/** The last segment of a path, ignoring trailing separators. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(cut + 1);
}

/**
 * A file name as its stem and its extension: the extension starts at the last dot unless that dot
 * opens the name, so "report.tar.gz" is "report.tar" + ".gz" and ".bashrc" has none.
 */
export function splitExtension(name: string): { stem: string; extension: string } {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? { stem: name.slice(0, dot), extension: name.slice(dot) } : { stem: name, extension: "" };
}

/**
 * Whether a name from a remote listing may become the last segment of a local path. A server
 * chooses these names; "..", an embedded separator or a NUL would make a download land outside
 * the folder the user chose, so such entries are never joined into a local path.
 */
export function isSafeRemoteName(name: string): boolean {
  if (name === "" || name === "." || name === "..") return false;
  return !name.includes("/") && !name.includes("\0");
}
