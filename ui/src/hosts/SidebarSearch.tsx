// The sidebar's search field and protocol filter. They read and write the library store
// themselves, so a key re-renders this field alone; the lists follow through useListFilter.

import { Search } from "lucide-react";
import type { LocaleDictionary } from "../i18n/dictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { PROTOCOL_FILTERS, type ProtocolFilter } from "../models/hostDisplay";

export function SidebarSearch({ text }: { text: LocaleDictionary["hostSidebar"] }) {
  const query = useHostLibrary((state) => state.searchQuery);
  const filter = useHostLibrary((state) => state.selectedProtocolFilter);
  return (
    <div className="flex gap-1.5">
      <label className="relative min-w-0 flex-1">
        <Search size={13} className="pointer-events-none absolute left-2 top-2.5 text-kx-text-3" aria-hidden="true" />
        <input
          type="search"
          className="kx-field h-8 pl-7"
          placeholder={text.filterPlaceholder}
          aria-label={text.filterPlaceholder}
          value={query}
          onChange={(event) => useHostLibrary.getState().setSearchQuery(event.target.value)}
          data-testid="sidebar-search"
        />
      </label>
      <select
        className="kx-select h-8 w-[92px] shrink-0"
        aria-label={text.protocol}
        value={filter}
        onChange={(event) => useHostLibrary.getState().setProtocolFilter(event.target.value as ProtocolFilter)}
        data-testid="sidebar-protocol-filter"
      >
        {PROTOCOL_FILTERS.map((value) => (
          <option key={value} value={value}>
            {value === "all" ? text.filterAll : value === "ssh" ? "SSH" : "FTP/S"}
          </option>
        ))}
      </select>
    </div>
  );
}
