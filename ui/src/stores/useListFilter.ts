// The search and protocol filter as the host lists follow them. The search field shows every key at
// once; the lists work out their answer to the newest filter a slice at a time, outside React's
// render, and render only a finished answer: a key renders the field alone, never a list, and a list
// that cannot keep up with the keys still shows one finished answer after another. Reading the store
// with its own hook instead would render every list at once, on every key.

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

/** `build`'s answer for the newest filter, worked out in slices: the value and the filter it answers. */
export function useListSteps<T>(build: (filter: ListFilter) => Steps<T>): Answer<ListFilter, T> {
  return useFollowedSteps(LIST_FILTER, build);
}
