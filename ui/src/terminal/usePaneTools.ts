// The user's tools on a terminal pane: pastes (with their review), the clipboard, the context
// menu, session recording and buffer export. Each acts on the pane's live terminal and session,
// read through refs at the moment it runs.

import { useRef, useState, type MouseEvent as ReactMouseEvent, type MutableRefObject } from "react";
import { backendApi, copyToClipboard } from "../bridge";
import { errorText } from "../bridge/errors";
import type { MenuItem } from "../components/menuItems";
import type { LocaleDictionary } from "../i18n/dictionary";
import type { Locale } from "../i18n/locale";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import type { shortcutLabels } from "../models/shortcuts";
import { paneIsVisibleAndActive } from "./paneQueries";
import { paneMenuItems } from "./paneMenu";
import { bufferExportText, exportFileName } from "./paneRecording";
import { pasteReviewDecision, stripPasteControls, type PasteReviewDecision } from "./pasteReview";
import type { TerminalViewProps } from "./paneView";
import type { Live } from "./paneTerminal";

export interface HeldPaste {
  text: string;
  sessionId: string;
  decision: PasteReviewDecision;
}

export const recordingClock = { monotonic: () => performance.now(), wall: () => Date.now() };

/** A split text up to " (", where its shortcut would follow. */
function splitLabel(text: string): string {
  const cut = text.indexOf(" (");
  return cut === -1 ? text : text.slice(0, cut);
}

interface ToolInputs {
  liveRef: MutableRefObject<Live | null>;
  propsRef: MutableRefObject<TerminalViewProps>;
  textsRef: MutableRefObject<LocaleDictionary>;
  t: LocaleDictionary;
  locale: Locale;
  labels: ReturnType<typeof shortcutLabels>;
  focusTerminal: () => void;
}

export function usePaneTools({ liveRef, propsRef, textsRef, t, locale, labels, focusTerminal }: ToolInputs) {
  const [heldPaste, setHeldPaste] = useState<HeldPaste | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [recording, setRecording] = useState(false);
  const recordingRef = useRef(false);
  // Set while a reviewed paste is typed, so the keystroke path keeps it to this pane's session.
  const reviewedPasteRef = useRef(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const paneId = () => propsRef.current.pane.paneId;

  /**
   * Text on its way into the terminal from a paste. Held for review when it needs a look,
   * otherwise typed at once (following the keyboard targets) with its controls removed.
   */
  function pasteText(text: string) {
    const live = liveRef.current;
    const sessionId = live?.connection.sessionId ?? null;
    if (!live || sessionId === null || text === "") return;
    const decision = pasteReviewDecision({
      text,
      confirmMultiline: usePreferenceStore.getState().preferences.confirmMultilinePaste,
    });
    if (decision.review) {
      setHeldPaste({ text, sessionId, decision });
      return;
    }
    typePaste(text, false);
  }

  function typePaste(text: string, onlyThisPane: boolean) {
    const live = liveRef.current;
    if (!live) return;
    reviewedPasteRef.current = onlyThisPane;
    try {
      live.terminal.paste(stripPasteControls(text));
    } finally {
      reviewedPasteRef.current = false;
    }
  }

  function acceptHeldPaste() {
    const held = heldPaste;
    setHeldPaste(null);
    const live = liveRef.current;
    if (!held || !live) return;
    if (live.connection.sessionId === held.sessionId && paneIsVisibleAndActive(propsRef.current.tabId, paneId())) {
      typePaste(held.text, true);
    }
    refocusNextFrame();
  }

  function cancelHeldPaste() {
    setHeldPaste(null);
    refocusNextFrame();
  }

  function refocusNextFrame() {
    requestAnimationFrame(() => {
      if (paneIsVisibleAndActive(propsRef.current.tabId, paneId())) focusTerminal();
    });
  }

  /** Menu and right-click paste: the clipboard's text, while this pane may take it. */
  async function pasteFromClipboard() {
    const live = liveRef.current;
    const sessionId = live?.connection.sessionId ?? null;
    if (!live || sessionId === null || !paneIsVisibleAndActive(propsRef.current.tabId, paneId())) return;
    if (typeof navigator.clipboard?.readText !== "function") return;
    let text = "";
    try {
      text = await navigator.clipboard.readText();
    } catch {
      return;
    }
    if (live.connection.sessionId !== sessionId || !paneIsVisibleAndActive(propsRef.current.tabId, paneId())) return;
    pasteText(text);
    focusTerminal();
  }

  async function saveText(text: string, extension: string | null) {
    setSaveError(null);
    try {
      await backendApi.saveTextFile(exportFileName(propsRef.current.pane.title, new Date()), text, extension);
    } catch (error) {
      setSaveError(textsRef.current.terminal.saveFailed(errorText(error)));
    }
  }

  function toggleRecording() {
    const live = liveRef.current;
    if (!live) return;
    if (!recordingRef.current) {
      live.recorder.start();
      recordingRef.current = true;
      setRecording(true);
      return;
    }
    recordingRef.current = false;
    setRecording(false);
    const file = live.recorder.finish({ cols: live.terminal.cols, rows: live.terminal.rows }, propsRef.current.pane.title);
    void saveText(file, "cast");
  }

  function exportBuffer() {
    const live = liveRef.current;
    if (live) void saveText(bufferExportText(live.terminal.buffer.active), null);
  }

  function onTerminalContextMenu(event: ReactMouseEvent) {
    event.preventDefault();
    const live = liveRef.current;
    if (!live) return;
    const terminal = live.terminal;
    if (usePreferenceStore.getState().preferences.rightClickPaste) {
      const selection = terminal.getSelection();
      if (selection !== "") {
        void copyToClipboard(selection);
        terminal.clearSelection();
      } else void pasteFromClipboard();
      return;
    }
    const refocus = () => focusTerminal();
    const tabId = propsRef.current.tabId;
    const store = useTabStore.getState;
    const items = paneMenuItems(
      {
        locale,
        hasSelection: terminal.hasSelection(),
        hasSession: live.connection.sessionId !== null,
        recording: recordingRef.current,
        splitRight: { label: splitLabel(t.terminal.splitRight), shortcut: labels.splitRight },
        splitDown: { label: splitLabel(t.terminal.splitDown), shortcut: labels.splitDown },
      },
      {
        copy: () => {
          void copyToClipboard(terminal.getSelection());
          refocus();
        },
        paste: () => void pasteFromClipboard(),
        selectAll: () => {
          terminal.selectAll();
          refocus();
        },
        clear: () => {
          terminal.clear();
          refocus();
        },
        splitRight: () => store().splitPane(tabId, paneId(), "horizontal"),
        splitDown: () => store().splitPane(tabId, paneId(), "vertical"),
        exportBuffer,
        toggleRecording,
      },
    );
    setMenu({ x: event.clientX, y: event.clientY, items });
  }

  return {
    heldPaste,
    setHeldPaste,
    acceptHeldPaste,
    cancelHeldPaste,
    pasteText,
    reviewedPasteRef,
    recording,
    recordingRef,
    saveError,
    clearSaveError: () => setSaveError(null),
    menu,
    closeMenu: () => setMenu(null),
    onTerminalContextMenu,
  };
}
