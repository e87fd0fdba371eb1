// The look of a running terminal follows the preferences, the palette, the font size and the
// wallpaper: options set on the terminal, the WebGL renderer dropped under a wallpaper and taken
// up again without one, the font loaded and the cell measured again once it is there.

import { useEffect, type MutableRefObject } from "react";
import { loadTerminalFont } from "../preferences/terminalFonts";
import { remeasureCell } from "./cellMetrics";
import { blinkAllowed } from "./cursorBlink";
import type { TerminalViewProps } from "./paneView";
import { liveTerminalOptions, type AppearanceInputs } from "./terminalOptions";
import type { Live } from "./paneTerminal";

export function usePaneAppearance(
  inputs: AppearanceInputs,
  liveRef: MutableRefObject<Live | null>,
  propsRef: MutableRefObject<TerminalViewProps>,
  fitNow: () => void,
): void {
  const { preferences, paletteId, fontSize, wallpaperStrength } = inputs;
  useEffect(() => {
    const live = liveRef.current;
    if (!live) return;
    live.terminal.options = { ...liveTerminalOptions(inputs), cursorBlink: live.flash.terminalBlinks };
    live.blink.setAllowed(blinkAllowed(preferences.blink, propsRef.current.isTabVisible, live.focused()));
    if (wallpaperStrength !== null) live.webgl.detach();
    else {
      live.webgl.clearAtlas();
      live.webgl.ensure();
    }
    fitNow();
    let cancelled = false;
    void loadTerminalFont(preferences.fontFamily, fontSize, [preferences.fontWeight, preferences.fontWeightBold]).then(() => {
      if (cancelled || liveRef.current !== live) return;
      // The cell was measured with whatever font was there before this one arrived.
      remeasureCell(live.terminal);
      live.webgl.clearAtlas();
      fitNow();
    });
    return () => {
      cancelled = true;
    };
    // Only the preferences the live options and the fit read: any other preference change must
    // not re-fit the terminal or reload its font.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    paletteId,
    fontSize,
    wallpaperStrength,
    preferences.fontFamily,
    preferences.fontWeight,
    preferences.fontWeightBold,
    preferences.drawBoldInBrightColors,
    preferences.lineHeight,
    preferences.letterSpacing,
    preferences.terminalPadding,
    preferences.cursor,
    preferences.blink,
  ]);
}
