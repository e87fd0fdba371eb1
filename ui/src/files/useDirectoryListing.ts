// The listing state of one pane. Requests are numbered: a reply that is not for the newest request
// is dropped, so a slow listing of another folder never replaces what the user asked for last.
// A failed listing keeps the previous folder and entries and shows the failure.

import { useCallback, useRef, useState } from "react";
import { errorText, type FileEntry } from "../bridge";

export interface DirectoryListing {
  path: string;
  entries: FileEntry[];
  loading: boolean;
  error: string | null;
  selected: ReadonlySet<string>;
  /** The source the entries came from (the remote connection id); "" for the local disk. */
  source: string;
}

/** A plain click selects the entry alone; with Control or Command held it toggles the entry. */
export function nextSelection(selected: ReadonlySet<string>, path: string, additive: boolean): ReadonlySet<string> {
  if (!additive) return new Set([path]);
  const next = new Set(selected);
  if (next.has(path)) next.delete(path);
  else next.add(path);
  return next;
}

const EMPTY: DirectoryListing = { path: "", entries: [], loading: false, error: null, selected: new Set(), source: "" };

export function useDirectoryListing(onListed?: (path: string) => void) {
  const [state, setState] = useState<DirectoryListing>(EMPTY);
  const latest = useRef(0);

  const list = useCallback(
    async (path: string, source: string, read: () => Promise<FileEntry[]>): Promise<boolean> => {
      const request = ++latest.current;
      setState((current) => ({ ...current, loading: true }));
      try {
        const entries = await read();
        if (request !== latest.current) return false;
        setState({ path, entries, loading: false, error: null, selected: new Set(), source });
        onListed?.(path);
        return true;
      } catch (error) {
        if (request === latest.current) setState((current) => ({ ...current, loading: false, error: errorText(error) }));
        return false;
      }
    },
    [onListed],
  );

  const select = useCallback(
    (entry: FileEntry, additive: boolean) =>
      setState((current) => ({ ...current, selected: nextSelection(current.selected, entry.path, additive) })),
    [],
  );
  const setSelection = useCallback(
    (selected: ReadonlySet<string>) => setState((current) => ({ ...current, selected })),
    [],
  );
  const fail = useCallback((message: string) => setState((current) => ({ ...current, error: message })), []);

  return { state, list, select, setSelection, fail };
}
