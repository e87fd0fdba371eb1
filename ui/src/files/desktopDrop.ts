// Files dragged from other applications onto the window. The shell takes such drags before the
// page sees them and reports them as one event with the dropped local paths.

import { listen, type UnlistenFn } from "../bridge";

export const FILE_DROP_EVENT = "tarnwick://file-drop";

export interface FileDropPayload {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
  /** Dropped items that were not local files (web addresses, another machine's files). */
  refused: number;
  x: number;
  y: number;
}

function isPayload(value: unknown): value is FileDropPayload {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    ["enter", "over", "leave", "drop"].includes(record.type as string) &&
    Array.isArray(record.paths) &&
    record.paths.every((path) => typeof path === "string") &&
    typeof record.refused === "number"
  );
}

/** Follows desktop drags; resolves to the function that stops following. Malformed payloads are ignored. */
export function listenForDesktopDrops(handler: (drop: FileDropPayload) => void): Promise<UnlistenFn> {
  return listen(FILE_DROP_EVENT, (event) => {
    if (isPayload(event.payload)) handler(event.payload);
  });
}
