// The terminal fonts offered to the user. Each entry is a CSS family list that falls back to what
// the system has. JetBrains Mono, Fira Code and Cascadia Code are bundled with the interface
// (fonts may only come from the application's own origin); the others are system fonts.

export interface TerminalFont {
  id: string;
  label: string;
  families: readonly string[];
}

function font(id: string, label: string, families: string[]): TerminalFont {
  return Object.freeze({ id, label, families: Object.freeze(families) });
}

export const TERMINAL_FONTS: readonly TerminalFont[] = Object.freeze([
  font("jetbrains-mono", "JetBrains Mono", ["JetBrains Mono", "SF Mono", "Menlo", "Cascadia Mono", "Consolas", "monospace"]),
  font("sf-mono", "SF Mono", ["SF Mono", "ui-monospace", "Menlo", "Monaco", "Consolas", "monospace"]),
  font("cascadia-code", "Cascadia Code", ["Cascadia Code", "Cascadia Mono", "SF Mono", "Consolas", "monospace"]),
  font("fira-code", "Fira Code", ["Fira Code", "JetBrains Mono", "SF Mono", "Menlo", "monospace"]),
  font("menlo", "Menlo", ["Menlo", "SF Mono", "Monaco", "Consolas", "monospace"]),
  font("consolas", "Consolas", ["Consolas", "Cascadia Mono", "SF Mono", "Menlo", "monospace"]),
  font("monaco", "Monaco", ["Monaco", "Menlo", "SF Mono", "Consolas", "monospace"]),
  font("system-mono", "System Mono", [
    "ui-monospace",
    "SFMono-Regular",
    "Menlo",
    "Monaco",
    "Consolas",
    "Liberation Mono",
    "monospace",
  ]),
]);

/** The families whose faces ship with the interface (declared in styles/fonts.css). */
export const BUNDLED_FONT_FAMILIES: readonly string[] = Object.freeze(["JetBrains Mono", "Fira Code", "Cascadia Code"]);

const GENERIC_FAMILIES = new Set(["monospace", "ui-monospace", "serif", "sans-serif", "system-ui"]);

export function isTerminalFontId(id: string): boolean {
  return TERMINAL_FONTS.some((entry) => entry.id === id);
}

export function terminalFont(id: string): TerminalFont {
  return TERMINAL_FONTS.find((entry) => entry.id === id) ?? TERMINAL_FONTS[0]!;
}

function cssFamilyName(name: string): string {
  if (GENERIC_FAMILIES.has(name)) return name;
  return name.includes(" ") ? `"${name}"` : name;
}

/** The CSS font-family text of a font; the first font's for an unknown id. */
export function fontCssFamily(id: string): string {
  return terminalFont(id).families.map(cssFamilyName).join(", ");
}

/**
 * Makes sure the bundled faces of a font are loaded before a terminal measures its cells. Resolves
 * in every case: a font that cannot load leaves the terminal on its fallbacks.
 */
export async function loadTerminalFont(id: string, sizePx = 13, weights: readonly number[] = [400, 700]): Promise<void> {
  if (typeof document === "undefined" || !document.fonts || typeof document.fonts.load !== "function") return;
  const first = terminalFont(id).families[0]!;
  if (!BUNDLED_FONT_FAMILIES.includes(first)) return;
  await Promise.all(
    weights.map((weight) => document.fonts.load(`${weight} ${sizePx}px ${cssFamilyName(first)}`).catch(() => [])),
  );
}
