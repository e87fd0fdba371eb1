// Where the transfer popover goes beside its control: right-aligned with the control, 8 pixels
// inside the window, below the control unless too little room is there and more is above.

export const POPOVER_MARGIN = 8;
const MAX_WIDTH = 336;
const MAX_HEIGHT = 350;
const GAP = 6;
const ROOM_BELOW_WANTED = 220;

export interface ControlRect {
  top: number;
  bottom: number;
  right: number;
}

export type PopoverPlacement =
  | { left: number; width: number; maxHeight: number; top: number }
  | { left: number; width: number; maxHeight: number; bottom: number };

export function placePopover(control: ControlRect, windowWidth: number, windowHeight: number): PopoverPlacement {
  const width = Math.max(0, Math.min(MAX_WIDTH, windowWidth - 2 * POPOVER_MARGIN));
  const left = Math.max(POPOVER_MARGIN, Math.min(control.right - width, windowWidth - width - POPOVER_MARGIN));
  const below = windowHeight - control.bottom - 2 * POPOVER_MARGIN;
  const above = control.top - 2 * POPOVER_MARGIN;
  if (below < ROOM_BELOW_WANTED && above > below) {
    return { left, width, maxHeight: Math.min(MAX_HEIGHT, above), bottom: windowHeight - control.top + GAP };
  }
  return { left, width, maxHeight: Math.min(MAX_HEIGHT, below), top: control.bottom + GAP };
}
