// Entries shared by the context menu and the title bar's drop-down menu, and the keyboard moves
// between them.

import type { KeyboardEvent, ReactNode } from "react";

export type MenuItem =
  | { id: string; kind: "divider" }
  | { id: string; kind: "header"; label: string }
  | {
      id: string;
      kind?: "action";
      label: string;
      icon?: ReactNode;
      shortcut?: string;
      danger?: boolean;
      disabled?: boolean;
      onSelect(): void;
    };

export type MenuAction = Extract<MenuItem, { onSelect(): void }>;

export function isAction(item: MenuItem): item is MenuAction {
  return item.kind === undefined || item.kind === "action";
}

/** The enabled entries of a rendered menu, in order. */
export function enabledEntries(menu: HTMLElement): HTMLButtonElement[] {
  return [...menu.querySelectorAll<HTMLButtonElement>("[role='menuitem']:not(:disabled)")];
}

/**
 * Arrow keys move cyclically through the enabled entries, Home and End go to the first and the
 * last. Returns true when the key was one of these.
 */
export function moveMenuFocus(menu: HTMLElement, event: KeyboardEvent): boolean {
  const entries = enabledEntries(menu);
  if (entries.length === 0) return false;
  const index = entries.indexOf(document.activeElement as HTMLButtonElement);
  let next: HTMLButtonElement | undefined;
  switch (event.key) {
    case "ArrowDown":
      next = entries[index === -1 ? 0 : (index + 1) % entries.length];
      break;
    case "ArrowUp":
      next = entries[index <= 0 ? entries.length - 1 : index - 1];
      break;
    case "Home":
      next = entries[0];
      break;
    case "End":
      next = entries[entries.length - 1];
      break;
    default:
      return false;
  }
  event.preventDefault();
  next?.focus();
  return true;
}

export interface MenuEntriesProps {
  items: readonly MenuItem[];
  onChoose(item: MenuAction): void;
}

export function MenuEntries({ items, onChoose }: MenuEntriesProps) {
  return (
    <>
      {items.map((item) => {
        if (item.kind === "divider") return <div key={item.id} role="separator" className="kx-menu-divider" />;
        if (item.kind === "header") {
          return (
            <div key={item.id} className="kx-menu-header" title={item.label}>
              {item.label}
            </div>
          );
        }
        return (
          <button
            key={item.id}
            type="button"
            role="menuitem"
            tabIndex={-1}
            disabled={item.disabled}
            className={`kx-menu-item${item.danger ? " kx-menu-item-danger" : ""}`}
            onClick={() => onChoose(item)}
            data-testid={`menu-item-${item.id}`}
          >
            {item.icon ? <span className="flex h-4 w-4 shrink-0 items-center justify-center">{item.icon}</span> : null}
            <span className="kx-menu-label">{item.label}</span>
            {item.shortcut ? <span className="kx-menu-key">{item.shortcut}</span> : null}
          </button>
        );
      })}
    </>
  );
}
