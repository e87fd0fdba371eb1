// The workspace's keyboard shortcuts and the shortcut labels shown in menus. "Command" is ⌘ without
// Control on macOS and Control without ⌘ elsewhere; macOS keys take no Alt, the others take
// Shift without Alt, except Ctrl+Alt+D.

export type ShortcutAction =
  | "settings"
  | "assistant"
  | "palette"
  | "newLocalTab"
  | "broadcast"
  | "splitRight"
  | "splitDown"
  | "close";

export interface ShortcutKey {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

function letter(event: ShortcutKey): string {
  if (event.code?.startsWith("Key")) return event.code.slice(3).toLowerCase();
  if (event.code === "Comma") return ",";
  return event.key.toLowerCase();
}

/** The workspace action a key press asks for, or null. */
export function shortcutAction(event: ShortcutKey, mac: boolean): ShortcutAction | null {
  const key = letter(event);
  if (mac) {
    if (!event.metaKey || event.ctrlKey || event.altKey) return null;
    if (event.shiftKey) {
      if (key === "i") return "broadcast";
      if (key === "d") return "splitDown";
      return null;
    }
    switch (key) {
      case ",":
        return "settings";
      case "j":
        return "assistant";
      case "k":
        return "palette";
      case "t":
        return "newLocalTab";
      case "d":
        return "splitRight";
      case "w":
        return "close";
      default:
        return null;
    }
  }
  if (!event.ctrlKey || event.metaKey) return null;
  if (event.altKey) return !event.shiftKey && key === "d" ? "splitDown" : null;
  if (!event.shiftKey) return key === "," ? "settings" : null;
  switch (key) {
    // Ctrl+J alone is a line feed to shells and editors, so the assistant takes Shift as well.
    case "j":
      return "assistant";
    case "k":
      return "palette";
    case "t":
      return "newLocalTab";
    case "i":
      return "broadcast";
    case "d":
      return "splitRight";
    case "w":
      return "close";
    default:
      return null;
  }
}

export interface ShortcutLabels {
  palette: string;
  newLocalTab: string;
  splitRight: string;
  splitDown: string;
  assistant: string;
}

export function shortcutLabels(mac: boolean): ShortcutLabels {
  return mac
    ? { palette: "⌘K", newLocalTab: "⌘T", splitRight: "⌘D", splitDown: "⌘⇧D", assistant: "⌘J" }
    : {
        palette: "Ctrl+Shift+K",
        newLocalTab: "Ctrl+Shift+T",
        splitRight: "Ctrl+Shift+D",
        splitDown: "Ctrl+Alt+D",
        assistant: "Ctrl+Shift+J",
      };
}
