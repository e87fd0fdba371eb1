// A plain list of the open tabs until the tab strip is built: each tab can be made active.

import { useDictionary } from "../i18n/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { onWindowDragMouseDown } from "./windowChrome";

export function TabStripPlaceholder() {
  const t = useDictionary();
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  if (tabs.length === 0) return null;
  return (
    <nav className="kx-tabstrip" aria-label={t.chrome.tabs} onMouseDown={onWindowDragMouseDown} data-testid="tab-strip">
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          className={`kx-tab${tab.id === activeTabId ? " kx-tab-active" : ""}`}
          aria-current={tab.id === activeTabId ? "page" : undefined}
          onClick={() => useTabStore.getState().setActiveTab(tab.id)}
          data-testid="tab"
        >
          <span className="h-2 w-2 shrink-0 rounded-full" style={{ backgroundColor: tab.colorTag }} />
          <span className="truncate">{tab.title}</span>
        </button>
      ))}
    </nav>
  );
}
