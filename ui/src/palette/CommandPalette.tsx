// The command palette: the search field in the middle of the title bar and, while open, a list of
// matching tabs, hosts and actions driven from the keyboard (arrows, Enter, Shift+Enter for files,
// Escape). It closes when the pointer or focus goes elsewhere.

import {
  Cloud,
  FolderOpen,
  HardDrive,
  Layers,
  Plus,
  Radio,
  Search,
  Server,
  Settings,
  SquareTerminal,
  TerminalSquare,
  Zap,
} from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { leavesOf } from "../models/paneTree";
import { shortcutLabels } from "../models/shortcuts";
import { paletteItems, steppedIndex, type PaletteIcon, type PaletteItem } from "./paletteItems";

export interface CommandPaletteProps {
  open: boolean;
  onOpen(): void;
  onClose(): void;
  onOpenQuickConnect(): void;
  onAddHost(): void;
  onOpenSettings(): void;
  onOpenCommandTips?(search: string): void;
  onOpenImport(): void;
}

function ItemIcon({ icon }: { icon: PaletteIcon }) {
  const props = { size: 14, "aria-hidden": true } as const;
  switch (icon) {
    case "tab":
      return <Layers {...props} />;
    case "ssh":
      return <Server {...props} />;
    case "ftp":
    case "ftps":
      return <HardDrive {...props} />;
    case "local":
      return <SquareTerminal {...props} />;
    case "quick":
      return <Zap {...props} />;
    case "add":
      return <Plus {...props} />;
    case "tips":
      return <TerminalSquare {...props} />;
    case "import":
      return <Cloud {...props} />;
    case "settings":
      return <Settings {...props} />;
    case "sync":
      return <Radio {...props} />;
  }
}

export function CommandPalette(props: CommandPaletteProps) {
  const t = useDictionary();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const tabs = useTabStore((store) => store.tabs);
  const broadcastEnabled = useTabStore((store) => store.broadcastEnabled);
  const hosts = useHostLibrary((store) => store.hosts);
  const folders = useHostLibrary((store) => store.folders);
  const shortcut = useMemo(() => shortcutLabels(isMacPlatform()).palette, []);
  const { open, onClose } = props;
  // The listed actions call whatever handlers the palette has when they run, not the ones it had
  // when the list was last built.
  const propsRef = useRef(props);
  propsRef.current = props;

  const close = () => {
    setQuery("");
    setSelected(0);
    onClose();
  };

  const items: PaletteItem[] = useMemo(() => {
    if (!open) return [];
    const store = useTabStore.getState();
    return paletteItems({
      query,
      tabs,
      hosts,
      folders,
      broadcastEnabled,
      anyPane: tabs.some((tab) => leavesOf(tab.splitTree).length > 0),
      labels: {
        local: t.sidebar.localTerminal,
        quick: t.titleBar.quickConnect,
        add: t.chrome.newHost,
        commandTips: t.chrome.commandTips,
        import: t.palette.actImportTitle,
        settings: t.appearanceSettings.title,
        syncInput: t.titleBar.syncInput,
        stopSync: t.workspaceUI.stopBroadcast,
        openTab: t.chrome.openTab,
      },
      actions: {
        openLocalTab: () => store.openLocalTab(),
        openQuickConnect: () => propsRef.current.onOpenQuickConnect(),
        addHost: () => propsRef.current.onAddHost(),
        openCommandTips: (search) => propsRef.current.onOpenCommandTips?.(search),
        openImport: () => propsRef.current.onOpenImport(),
        openSettings: () => propsRef.current.onOpenSettings(),
        toggleBroadcast: () => store.toggleBroadcast(),
        setActiveTab: (id) => store.setActiveTab(id),
        openHostTab: (host, files) => store.openHostTab(host, files ? "files" : undefined),
      },
    });
    // The list depends on what is shown only; the actions read the handlers through the ref.
  }, [open, query, tabs, hosts, folders, broadcastEnabled, t]);

  const index = Math.min(selected, Math.max(0, items.length - 1));

  // Opened from the shortcut: the field takes focus. Closed from anywhere: the query goes.
  useEffect(() => {
    if (open && document.activeElement !== fieldRef.current) fieldRef.current?.focus();
    if (!open) {
      setQuery("");
      setSelected(0);
    }
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) close();
    };
    window.addEventListener("pointerdown", onPointer, true);
    return () => window.removeEventListener("pointerdown", onPointer, true);
  });

  useLayoutEffect(() => {
    listRef.current?.querySelector<HTMLElement>(`[data-index="${index}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [index, open]);

  function run(item: PaletteItem, files: boolean) {
    fieldRef.current?.blur();
    close();
    item.run(files);
  }

  function onKeyDown(event: KeyboardEvent<HTMLInputElement>) {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "Escape" && open) {
      event.preventDefault();
      event.stopPropagation();
      close();
      fieldRef.current?.blur();
      return;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (!open) props.onOpen();
      if (items.length > 0) setSelected(steppedIndex(index, event.key === "ArrowDown" ? 1 : -1, items.length));
      return;
    }
    if (event.key === "Enter" && open && items[index]) {
      event.preventDefault();
      run(items[index]!, event.shiftKey);
    }
  }

  return (
    <div
      ref={rootRef}
      className="kx-palette relative w-full max-w-[520px]"
      onBlur={(event) => {
        if (open && !rootRef.current?.contains(event.relatedTarget as Node | null)) close();
      }}
      data-testid="command-palette"
    >
      {/* The placeholder is drawn as text and the shortcut by CSS, so the field reads as its label. */}
      <label className="kx-search w-full focus-within:border-kx-sky-border" data-testid="search-field">
        <Search size={14} aria-hidden="true" />
        <span className="relative flex min-w-0 flex-1 items-center">
          <input
            ref={fieldRef}
            className="w-full min-w-0 bg-transparent text-kx-text-1 outline-none"
            aria-label={t.chrome.search}
            role="combobox"
            aria-expanded={open}
            aria-controls="tarnwick-palette-results"
            value={query}
            onFocus={props.onOpen}
            onMouseDown={props.onOpen}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
              props.onOpen();
            }}
            onKeyDown={onKeyDown}
            data-testid="palette-input"
          />
          {query === "" ? (
            <span aria-hidden="true" className="pointer-events-none absolute inset-0 flex items-center overflow-hidden">
              <span className="truncate">{t.chrome.search}</span>
            </span>
          ) : null}
        </span>
        <kbd className="kx-palette-shortcut shrink-0 text-[11px] text-kx-text-3" data-shortcut={shortcut} aria-hidden="true" />
      </label>
      {open ? (
        <div className="kx-palette-popup absolute left-0 right-0 top-full z-50 mt-1 rounded-lg border border-kx-border bg-kx-elevated shadow-lg">
          <ul
            ref={listRef}
            id="tarnwick-palette-results"
            role="listbox"
            aria-label={t.chrome.searchResults}
            className="overflow-auto py-1"
            style={{ maxHeight: "min(52vh, 380px)" }}
            data-testid="palette-results"
          >
            {items.length === 0 ? <li className="px-3 py-2 text-[13px] text-kx-text-3">{t.chrome.noResults}</li> : null}
            {items.map((item, i) => (
              <li
                key={item.id}
                role="option"
                aria-selected={i === index}
                data-index={i}
                className={`flex cursor-pointer items-center gap-2 px-3 py-1.5 text-[13px] ${i === index ? "bg-kx-hover" : ""}`}
                onMouseMove={() => i !== index && setSelected(i)}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => run(item, false)}
                data-testid="palette-item"
                data-item-id={item.id}
              >
                <ItemIcon icon={item.icon} />
                <span className="truncate">{item.label}</span>
                {item.detail ? <span className="truncate text-xs text-kx-text-3">{item.detail}</span> : null}
                <span className="flex-1" />
                {item.files ? (
                  <button
                    type="button"
                    tabIndex={-1}
                    className="kx-icon-btn"
                    title={t.palette.openFilesTooltip}
                    aria-label={`${t.palette.openFilesTooltip} · ${item.label}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      run(item, true);
                    }}
                    data-testid="palette-files"
                  >
                    <FolderOpen size={13} aria-hidden="true" />
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
          <div className="flex justify-between border-t border-kx-border px-3 py-1 text-[11px] text-kx-text-3">
            <span>{t.chrome.searchKeys}</span>
            <span>{t.chrome.filesKey}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}
