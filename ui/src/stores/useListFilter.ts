// The search and protocol filter as the host lists follow them. The search field shows every key at
// once; the lists take the new filter in a transition, so that a key never waits for a list, and a
// newer key abandons a list render still under way. Reading the store with its own hook instead
// would render every list at once, on every key: a store's updates cannot be deferred.

import { startTransition, useEffect, useState } from "react";
import { useHostLibrary, type HostLibraryStore } from "../stores/hostLibrary";
import type { ProtocolFilter } from "../models/hostDisplay";

export interface ListFilter {
  query: string;
  filter: ProtocolFilter;
}

function current(state: HostLibraryStore): ListFilter {
  return { query: state.searchQuery, filter: state.selectedProtocolFilter };
}

export function useListFilter(): ListFilter {
  const [shown, setShown] = useState<ListFilter>(() => current(useHostLibrary.getState()));
  useEffect(() => {
    const follow = (state: HostLibraryStore) => {
      const next = current(state);
      startTransition(() =>
        setShown((previous) => (previous.query === next.query && previous.filter === next.filter ? previous : next)),
      );
    };
    // A change between the first render and this subscription is not missed.
    follow(useHostLibrary.getState());
    return useHostLibrary.subscribe(follow);
  }, []);
  return shown;
}
