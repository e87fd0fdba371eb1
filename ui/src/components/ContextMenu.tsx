// The one context-menu component. It opens at a point, stays at least 8 pixels inside the window,
// focuses its first enabled entry, and closes on a press outside, on losing the window's focus, on
// Tab, or on Escape (which also hands focus back). Choosing an entry closes the menu first and then
// runs the entry.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { currentFocus, restoreFocus } from "./focus";
import { enabledEntries, MenuEntries, moveMenuFocus, type MenuAction, type MenuItem } from "./menuItems";

export const MENU_MARGIN = 8;

export interface ContextMenuProps {
  x: number;
  y: number;
  items: readonly MenuItem[];
  onClose(): void;
  testId?: string;
}

/** Where a menu of the given size goes so that it stays `MENU_MARGIN` pixels inside the window. */
export function placeMenu(
  x: number,
  y: number,
  width: number,
  height: number,
  viewportWidth: number,
  viewportHeight: number,
): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(x, viewportWidth - width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, viewportHeight - height - MENU_MARGIN));
  return { left, top };
}

export function ContextMenu({ x, y, items, onClose, testId = "context-menu" }: ContextMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const previousFocus = useRef<HTMLElement | null>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const [viewportHeight, setViewportHeight] = useState(() => window.innerHeight);
  const closeRef = useRef(onClose);
  useLayoutEffect(() => {
    closeRef.current = onClose;
  });

  useLayoutEffect(() => {
    function place() {
      const menu = menuRef.current;
      if (!menu) return;
      const rect = menu.getBoundingClientRect();
      setViewportHeight(window.innerHeight);
      setPosition(placeMenu(x, y, rect.width, rect.height, window.innerWidth, window.innerHeight));
    }
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [x, y, items]);

  useLayoutEffect(() => {
    previousFocus.current = currentFocus();
    const menu = menuRef.current;
    if (menu) (enabledEntries(menu)[0] ?? menu).focus();
  }, []);

  useEffect(() => {
    function onPointerDown(event: PointerEvent) {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) closeRef.current();
    }
    function onBlur() {
      closeRef.current();
    }
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
      restoreFocus(previousFocus.current);
      return;
    }
    if (event.key === "Tab") {
      event.preventDefault();
      closeRef.current();
      return;
    }
    if (menuRef.current) moveMenuFocus(menuRef.current, event);
  }

  function choose(item: MenuAction) {
    closeRef.current();
    item.onSelect();
  }

  const header = items.find((item) => item.kind === "header");
  return createPortal(
    <div
      ref={menuRef}
      role="menu"
      aria-label={header && header.kind === "header" ? header.label : undefined}
      tabIndex={-1}
      className="kx-menu fixed z-[100]"
      style={{ left: position.left, top: position.top, maxHeight: viewportHeight - 2 * MENU_MARGIN }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
      data-testid={testId}
    >
      <MenuEntries items={items} onChoose={choose} />
    </div>,
    document.body,
  );
}
