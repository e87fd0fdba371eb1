// The listing state of one pane. Requests are numbered: a reply that is not for the newest request
// is dropped, so a slow listing of another folder never replaces what the user asked for last.
// A failed listing keeps the previous folder and entries and shows the failure. A listing that can
// be cancelled (a remote one) is cancelled in the backend as soon as a newer request replaces it or
// the pane goes away, so a slow or endless listing stops holding the server and memory.

import { useCallback, useEffect, useRef, useState } from "react";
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

/** Numbers a pane's listing requests and cancels the one in flight when it is superseded or dropped. */
export class ListingRequests {
  private latest = 0;
  private pending: { request: number; cancel: () => void } | null = null;

  /** A new request; the one still in flight, if any, is cancelled. */
  begin(cancel?: () => void): number {
    this.dropPending();
    const request = ++this.latest;
    if (cancel) this.pending = { request, cancel };
    return request;
  }

  /** The request has its answer: nothing is left to cancel. True when it is still the newest. */
  settle(request: number): boolean {
    if (this.pending?.request === request) this.pending = null;
    return request === this.latest;
  }

  /** The pane goes away: the request in flight is cancelled and later answers are dropped. */
  dispose(): void {
    this.dropPending();
    this.latest++;
  }

  private dropPending(): void {
    const pending = this.pending;
    this.pending = null;
    pending?.cancel();
  }
}

const EMPTY: DirectoryListing = { path: "", entries: [], loading: false, error: null, selected: new Set(), source: "" };

export function useDirectoryListing(onListed?: (path: string) => void) {
  const [state, setState] = useState<DirectoryListing>(EMPTY);
  const requests = useRef<ListingRequests | null>(null);
  requests.current ??= new ListingRequests();

  useEffect(() => {
    const current = requests.current;
    return () => current?.dispose();
  }, []);

  /** `cancel`, when given, stops this listing in the backend once it is no longer wanted. */
  const list = useCallback(
    async (path: string, source: string, read: () => Promise<FileEntry[]>, cancel?: () => void): Promise<boolean> => {
      const tracker = requests.current!;
      const request = tracker.begin(cancel);
      setState((current) => ({ ...current, loading: true }));
      try {
        const entries = await read();
        if (!tracker.settle(request)) return false;
        setState({ path, entries, loading: false, error: null, selected: new Set(), source });
        onListed?.(path);
        return true;
      } catch (error) {
        if (tracker.settle(request)) setState((current) => ({ ...current, loading: false, error: errorText(error) }));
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
