// Sidebar width from the width of the row that holds the sidebar and the workspace.

export const SIDEBAR_MIN_WIDTH = 220;
export const SIDEBAR_MAX_WIDTH_LIMIT = 460;
export const SIDEBAR_MAX_SHARE = 0.44;
/** Row width assumed before the row has been measured and the window's width is unknown. */
export const FALLBACK_ROW_WIDTH = 1280;
export const SIDEBAR_KEY_STEP = 12;
export const SIDEBAR_KEY_STEP_LARGE = 40;

export interface SidebarBounds {
  width: number;
  min: number;
  max: number;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export function sidebarMaxWidth(rowWidth: number): number {
  return clamp(Math.floor(rowWidth * SIDEBAR_MAX_SHARE), SIDEBAR_MIN_WIDTH, SIDEBAR_MAX_WIDTH_LIMIT);
}

/** The sidebar's width for a share of the row, with the bounds the resizer works within. */
export function sidebarBounds(rowWidth: number, ratio: number): SidebarBounds {
  const max = sidebarMaxWidth(rowWidth);
  return { width: clamp(Math.round(rowWidth * ratio), SIDEBAR_MIN_WIDTH, max), min: SIDEBAR_MIN_WIDTH, max };
}

/** A width the user asked for, kept within the bounds. */
export function clampSidebarWidth(width: number, bounds: SidebarBounds): number {
  return clamp(Math.round(width), bounds.min, bounds.max);
}

/** "260 px (20%)": the width and its share of the row. */
export function sidebarValueText(width: number, rowWidth: number): string {
  const percent = rowWidth > 0 ? Math.round((width / rowWidth) * 100) : 0;
  return `${width} px (${percent}%)`;
}
