// The title bar's "More" button and its drop-down menu. The menu focuses its first entry when it
// opens; a press or a focus move outside closes it; Escape closes it and hands focus back to the
// button; choosing an entry closes the menu, returns focus to the button and then runs the entry.

import { Ellipsis } from "lucide-react";
import { useEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { enabledEntries, MenuEntries, moveMenuFocus, type MenuAction, type MenuItem } from "../components/menuItems";
import { useDictionary } from "../stores/useDictionary";

export function MoreMenu({ items }: { items: readonly MenuItem[] }) {
  const t = useDictionary();
  const [open, setOpen] = useState(false);
  const wrapperRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const menu = menuRef.current;
    if (menu) (enabledEntries(menu)[0] ?? menu).focus();
    function onPointerDown(event: PointerEvent) {
      if (wrapperRef.current && !wrapperRef.current.contains(event.target as Node)) setOpen(false);
    }
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [open]);

  function onBlur(event: FocusEvent<HTMLDivElement>) {
    const next = event.relatedTarget as Node | null;
    if (next && wrapperRef.current?.contains(next)) return;
    setOpen(false);
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      buttonRef.current?.focus();
      return;
    }
    if (menuRef.current) moveMenuFocus(menuRef.current, event);
  }

  function choose(item: MenuAction) {
    setOpen(false);
    buttonRef.current?.focus();
    item.onSelect();
  }

  return (
    <div ref={wrapperRef} className="relative" onBlur={open ? onBlur : undefined}>
      <button
        ref={buttonRef}
        type="button"
        className="kx-text-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        title={t.workspaceUI.more}
        onClick={() => setOpen((value) => !value)}
        data-testid="more-button"
      >
        <Ellipsis size={16} aria-hidden="true" />
        {t.chrome.more}
      </button>
      {open ? (
        <div
          ref={menuRef}
          role="menu"
          aria-label={t.chrome.more}
          tabIndex={-1}
          className="kx-menu absolute right-0 top-[calc(100%+6px)] z-[90] w-[240px]"
          style={{ maxHeight: "calc(100vh - 70px)" }}
          onKeyDown={onKeyDown}
          data-testid="more-menu"
        >
          <MenuEntries items={items} onChoose={choose} />
        </div>
      ) : null}
    </div>
  );
}
