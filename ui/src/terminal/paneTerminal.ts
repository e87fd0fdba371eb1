// The xterm.js terminal of a pane and what draws its cursor: the terminal with its addons, opened
// in the pane's host element, and the governors that decide when the cursor blinks and when the
// input field's caret parks.

import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import { usePreferenceStore } from "../stores/preferenceStore";
import { workspaceHandlesKey } from "../components/useWorkspaceShortcuts";
import { isAltGraphPress } from "./composedInput";
import { blinkAllowed, CursorBlink, CursorFlash } from "./cursorBlink";
import type { LogMarkers } from "./logMarkers";
import type { OutputPump } from "./outputPump";
import type { PaneConnection } from "./paneConnection";
import type { Recorder } from "./paneRecording";
import { IdleCaret } from "./idleCaret";
import { linkActivator } from "./links";
import { currentAppearance } from "./paneQueries";
import { realTimers } from "./paneConnection";
import { initialTerminalOptions } from "./terminalOptions";
import type { WebglRenderer } from "./webglRenderer";

/** Everything of a pane that lives as long as its terminal. */
export interface Live {
  terminal: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  webgl: WebglRenderer;
  connection: PaneConnection;
  blink: CursorBlink;
  flash: CursorFlash;
  /** Whether the terminal's input field has the keyboard. */
  focused: () => boolean;
  output: OutputPump;
  markers: LogMarkers;
  recorder: Recorder;
}

export interface PaneTerminal {
  terminal: Terminal;
  fit: FitAddon;
  search: SearchAddon;
}

/** A terminal with the appearance of the moment, opened in `host`. */
export function createPaneTerminal(host: HTMLElement, mac: boolean): PaneTerminal {
  const activateLink = linkActivator(mac);
  const terminal = new Terminal({
    ...initialTerminalOptions(currentAppearance()),
    cursorBlink: false, // the blink governor decides
    // The terminal's own hyperlinks follow the same rule as printed addresses.
    linkHandler: { activate: (event, text) => activateLink(event, text), allowNonHttpProtocols: false },
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  terminal.loadAddon(fit);
  terminal.loadAddon(search);
  terminal.loadAddon(new WebLinksAddon((event, uri) => activateLink(event, uri)));
  // Character widths as shells and editors count them today: emoji take two cells, not one.
  terminal.loadAddon(new Unicode11Addon());
  terminal.unicode.activeVersion = "11";
  terminal.open(host);
  // Workspace shortcuts are handled by the window; they are never typed into the session.
  terminal.attachCustomKeyEventHandler((event) => !workspaceHandlesKey(event) && !isAltGraphPress(event));
  return { terminal, fit, search };
}

export interface PaneCursor {
  blink: CursorBlink;
  flash: CursorFlash;
  /** Whether the terminal's input field has the keyboard. */
  focused: () => boolean;
  /** A key, output or focus: the cursor shows and blinks for a while. */
  activity(): void;
  /** The blink follows the preference, the tab's visibility and the keyboard. */
  follow(isTabVisible: boolean): void;
  dispose(): void;
}

/** Only the pane with the keyboard blinks; focus counts as a sign of use. */
export function attachPaneCursor(
  terminal: Terminal,
  host: HTMLElement,
  webgl: WebglRenderer,
  isTabVisible: () => boolean,
): PaneCursor {
  let hiddenCursor: Element | null = null;
  const flash = new CursorFlash(
    {
      canvas: () => webgl.attached,
      setTerminalBlink: (on) => {
        terminal.options.cursorBlink = on;
      },
      // On the cursor's own cell: a class on an element around the rows would have every row's
      // cells matched against the rule again at each phase. A cell the terminal draws anew comes
      // without it, that is with its cursor drawn.
      setHidden: (hidden) => {
        hiddenCursor?.classList.remove("kx-cursor-off");
        hiddenCursor = hidden ? host.querySelector(".xterm-rows .xterm-cursor") : null;
        hiddenCursor?.classList.add("kx-cursor-off");
      },
    },
    realTimers,
  );
  const blink = new CursorBlink((on) => flash.set(on), realTimers);
  const focused = () => terminal.textarea !== undefined && document.activeElement === terminal.textarea;
  const follow = (visible: boolean) =>
    blink.setAllowed(blinkAllowed(usePreferenceStore.getState().preferences.blink, visible, focused()));
  follow(isTabVisible());
  const caret = terminal.textarea ? new IdleCaret(terminal.textarea, host, realTimers) : null;
  const onFocusChange = () => follow(isTabVisible());
  terminal.textarea?.addEventListener("focus", onFocusChange);
  terminal.textarea?.addEventListener("blur", onFocusChange);
  const subscription = terminal.onWriteParsed(() => {
    blink.activity();
    flash.kick();
  });
  return {
    blink,
    flash,
    focused,
    activity: () => {
      blink.activity();
      flash.kick();
    },
    follow,
    dispose: () => {
      subscription.dispose();
      terminal.textarea?.removeEventListener("focus", onFocusChange);
      terminal.textarea?.removeEventListener("blur", onFocusChange);
      blink.dispose();
      flash.dispose();
      caret?.dispose();
    },
  };
}
