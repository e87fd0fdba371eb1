// The search and protocol filter as the host lists follow them. The search field shows every key at
// once; the lists work out their answer to the newest filter a slice at a time, outside React's
// render, and render only a finished answer: a key renders the field alone, never a list, and a list
// that cannot keep up with the keys still shows one finished answer after another. Reading the store
// with its own hook instead would render every list at once, on every key.
//
// The sidebar's list follows every key. The host overview, which fills most of the window, follows
// the search once typing pauses: redrawing it for every key repaints most of the window each time,
// and on a busy machine that holds the next key from reaching the field.

import { useHostLibrary, type HostLibraryStore } from "../stores/hostLibrary";
import type { ProtocolFilter } from "../models/hostDisplay";
import type { Steps } from "../lib/steps";
import { useFollowedSteps, type Answer, type StepSource } from "../lib/useSteps";

export interface ListFilter {
  query: string;
  filter: ProtocolFilter;
}

function current(state: HostLibraryStore): ListFilter {
  return { query: state.searchQuery, filter: state.selectedProtocolFilter };
}

export const LIST_FILTER: StepSource<ListFilter> = {
  read: () => current(useHostLibrary.getState()),
  subscribe: (listener) => useHostLibrary.subscribe(listener),
  same: (a, b) => a.query === b.query && a.filter === b.filter,
};

/** How long the search stays unchanged before the overview follows it. */
export const SEARCH_PAUSE_MS = 150;

/** The filter as the overview last took it, while it follows the filter; null otherwise. */
let settled: ListFilter | null = null;

/**
 * The same filter, changed by the search only once no key has come for SEARCH_PAUSE_MS; by any
 * other change (the protocol filter, the library) at once. What it reads is what it last told of,
 * so work started for another reason (a redraw of the overview) does not take a key half-typed.
 */
export const SETTLED_LIST_FILTER: StepSource<ListFilter> = {
  read: () => settled ?? LIST_FILTER.read(),
  same: LIST_FILTER.same,
  subscribe(listener) {
    settled = LIST_FILTER.read();
    let query = settled.query;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stop = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const settle = () => {
      stop();
      settled = LIST_FILTER.read();
      listener();
    };
    const unsubscribe = useHostLibrary.subscribe((state) => {
      if (state.searchQuery === query) {
        settle();
        return;
      }
      query = state.searchQuery;
      stop();
      timer = setTimeout(settle, SEARCH_PAUSE_MS);
    });
    return () => {
      stop();
      unsubscribe();
      settled = null;
    };
  },
};

/** `build`'s answer for the newest filter, worked out in slices: the value and the filter it answers. */
export function useListSteps<T>(build: (filter: ListFilter) => Steps<T>): Answer<ListFilter, T> {
  return useFollowedSteps(LIST_FILTER, build);
}

/** The same for a list that follows the search once typing pauses. */
export function useSettledListSteps<T>(build: (filter: ListFilter) => Steps<T>): Answer<ListFilter, T> {
  return useFollowedSteps(SETTLED_LIST_FILTER, build);
}
