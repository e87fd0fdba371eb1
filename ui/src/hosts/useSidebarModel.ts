// The sidebar's rows for the library as it is and the search the list follows: the library's
// search index, built once per library (and ahead of the first key), the narrowing filter, and
// the rows rebuilt a slice at a time.

import { useCallback, useEffect, useMemo } from "react";
import type { FolderEntry, HostEntry } from "../bridge";
import { createNarrowingFilter, indexLibrary, sidebarRowSteps, type SidebarModel } from "./sidebarRows";
import { useListSteps, type ListFilter } from "../stores/useListFilter";

export interface SidebarView {
  hosts: HostEntry[];
  folders: FolderEntry[];
  loading: boolean;
  pins: string[];
  collapsed: Record<string, boolean>;
  /** The folder getting a subfolder, "" for the top level, or null. */
  newFolderParent: string | null;
  ungroupedTitle: string;
}

export function useSidebarModel(view: SidebarView): SidebarModel {
  const { hosts, folders, loading, pins, collapsed, newFolderParent, ungroupedTitle } = view;
  const index = useMemo(() => indexLibrary(hosts, folders, ungroupedTitle), [hosts, folders, ungroupedTitle]);
  const filterLibrary = useMemo(() => createNarrowingFilter(), []);
  // The search texts are built once the list is drawn, so the first keystroke does not pay for them.
  useEffect(() => {
    const handle = setTimeout(() => index.texts(), 0);
    return () => clearTimeout(handle);
  }, [index]);
  const build = useCallback(
    ({ query, filter }: ListFilter) =>
      sidebarRowSteps(
        { hosts, folders, query, filter, pins, collapsed, newFolderParent, ungroupedTitle, loading },
        index,
        filterLibrary,
      ),
    [hosts, folders, pins, collapsed, newFolderParent, ungroupedTitle, loading, index, filterLibrary],
  );
  // The rows are rebuilt a slice at a time, and a key renders nothing here until its rows are
  // built: ten thousand hosts never hold a key in the field.
  return useListSteps(build).value;
}
