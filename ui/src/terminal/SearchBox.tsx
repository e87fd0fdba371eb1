// The pane's search box: searches the output forward as the user types; Enter and Next find the
// next match, Shift+Enter and Prev the previous one; Escape or the close button hide it.

import { ChevronDown, ChevronUp, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../stores/useDictionary";

export interface TerminalSearch {
  findNext(term: string, options?: { incremental?: boolean }): boolean;
  findPrevious(term: string): boolean;
  clearDecorations(): void;
}

/** The terminal's selection, which the search addon sets to each match it finds. */
export interface SearchSelection {
  getSelection(): string;
  clearSelection(): void;
}

/**
 * What a closed search leaves behind: no decorations, and no match still selected. A selection
 * the user made themselves (anything but the last match) stays.
 */
export function clearSearchMarks(search: TerminalSearch, selection: SearchSelection, lastTerm: string): void {
  search.clearDecorations();
  if (lastTerm !== "" && selection.getSelection().toLowerCase() === lastTerm.toLowerCase()) selection.clearSelection();
}

export function SearchBox({ search, selection, onClose }: { search: TerminalSearch; selection: SearchSelection; onClose(): void }) {
  const t = useDictionary();
  const [text, setText] = useState("");
  const inputRef = useRef<HTMLInputElement>(null);
  const lastTerm = useRef("");
  useEffect(() => {
    inputRef.current?.focus();
    return () => clearSearchMarks(search, selection, lastTerm.current);
  }, [search, selection]);

  const next = () => {
    if (text === "") return;
    lastTerm.current = text;
    search.findNext(text);
  };
  const previous = () => {
    if (text === "") return;
    lastTerm.current = text;
    search.findPrevious(text);
  };

  return (
    <div className="kx-search-box" data-testid="terminal-search">
      <input
        ref={inputRef}
        className="kx-field h-7 min-w-0 flex-1"
        placeholder={t.terminal.searchInOutput}
        aria-label={t.terminal.searchInOutput}
        value={text}
        onChange={(event) => {
          const value = event.target.value;
          setText(value);
          if (value !== "") {
            lastTerm.current = value;
            search.findNext(value, { incremental: true });
          } else clearSearchMarks(search, selection, lastTerm.current);
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            if (event.shiftKey) previous();
            else next();
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          }
        }}
        data-testid="terminal-search-input"
      />
      <button type="button" className="kx-icon-btn h-7 w-7" title={t.terminal.prev} aria-label={t.terminal.prev} onClick={previous}>
        <ChevronUp size={14} aria-hidden />
      </button>
      <button type="button" className="kx-icon-btn h-7 w-7" title={t.terminal.next} aria-label={t.terminal.next} onClick={next}>
        <ChevronDown size={14} aria-hidden />
      </button>
      <button
        type="button"
        className="kx-icon-btn h-7 w-7"
        title={t.terminal.closeSearch}
        aria-label={t.terminal.closeSearch}
        onClick={onClose}
        data-testid="terminal-search-close"
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}
