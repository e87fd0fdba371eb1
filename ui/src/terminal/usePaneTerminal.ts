// A pane's terminal for the pane's whole life: created when the pane mounts, wired to its session
// (output through the page's output pump, keys and pastes through the pane's connection), known to
// the registries other parts of the interface call, and disposed with everything it holds when the
// pane goes away.

import type { Terminal } from "@xterm/xterm";
import { useEffect, type Dispatch, type MutableRefObject, type RefObject, type SetStateAction } from "react";
import { backendApi, copyToClipboard } from "../bridge";
import { pageBacklog } from "../bridge/pageBacklog";
import type { LocaleDictionary } from "../i18n/dictionary";
import { useLogHighlightStore } from "../stores/logHighlightStore";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { registerAutomationPaneText } from "./automationHook";
import { onCellSizeChange, onFontsLoaded, remeasureCell } from "./cellMetrics";
import { attachComposedInput } from "./composedInput";
import { attachLogMarkers } from "./logMarkers";
import { OutputPump, pageOutput } from "./outputPump";
import { PaneConnection, type PaneConnectionView } from "./paneConnection";
import { binaryBytes, textBytes } from "./paneInput";
import { connectionTexts, paneExists, paneIsVisibleAndActive, sshSessionOpen } from "./paneQueries";
import { Recorder } from "./paneRecording";
import { registerPaneInput, registerPaneTextProvider } from "./paneRegistries";
import { attachPaneCursor, createPaneTerminal, type Live } from "./paneTerminal";
import type { TerminalViewProps } from "./paneView";
import { recentPaneText } from "./terminalText";
import { recordingClock } from "./usePaneTools";
import { WebglRenderer } from "./webglRenderer";


/** The rows in view, trailing blanks removed: what the user sees of the pane. */
function visibleText(terminal: Terminal): string {
  const buffer = terminal.buffer.active;
  const rows: string[] = [];
  for (let row = buffer.viewportY; row < Math.min(buffer.length, buffer.viewportY + terminal.rows); row += 1) {
    rows.push((buffer.getLine(row)?.translateToString(true) ?? "").trimEnd());
  }
  return rows.join("\n");
}

interface LifeInputs {
  hostRef: RefObject<HTMLDivElement>;
  liveRef: MutableRefObject<Live | null>;
  propsRef: MutableRefObject<TerminalViewProps>;
  textsRef: MutableRefObject<LocaleDictionary>;
  mac: boolean;
  setView: Dispatch<SetStateAction<PaneConnectionView>>;
  focusTerminal: () => void;
  fitNow: () => void;
  /** Pastes pass here first (see usePaneTools). */
  pasteText: (text: string) => void;
  /** Set while a reviewed paste is typed: its keys go to this pane's session only. */
  reviewedPasteRef: MutableRefObject<boolean>;
  recordingRef: MutableRefObject<boolean>;
}

export function usePaneTerminal(inputs: LifeInputs): void {
  // Create the terminal and start the first connect, once per pane.
  useEffect(() => {
    const { hostRef, liveRef, propsRef, textsRef, mac, setView, focusTerminal, fitNow, reviewedPasteRef, recordingRef } =
      inputs;
    const host = hostRef.current!;
    const paneId = propsRef.current.pane.paneId;
    const { terminal, fit, search } = createPaneTerminal(host, mac);

    const webgl = new WebglRenderer(terminal, () => useWorkspaceAppearanceStore.getState().wallpaper === null);
    const output = new OutputPump(terminal, pageBacklog, pageOutput);
    output.setVisible(propsRef.current.isTabVisible);
    const recorder = new Recorder(recordingClock);
    const connection = new PaneConnection({
      api: backendApi,
      leaf: () => propsRef.current.pane,
      terminal: {
        write: (data) => output.push(data),
        size: () => ({ cols: terminal.cols, rows: terminal.rows }),
        focus: () => focusTerminal(),
        bracketedPaste: () => terminal.modes.bracketedPasteMode && !terminal.options.ignoreBracketedPasteMode,
      },
      env: {
        setPaneSessionId: (id, sessionId) => useTabStore.getState().setPaneSessionId(id, sessionId),
        paneExists,
        tmuxSourceOpen: sshSessionOpen,
        autoReconnect: () => usePreferenceStore.getState().preferences.sshAutoReconnect,
        visibleAndActive: () => paneIsVisibleAndActive(propsRef.current.tabId, paneId),
        broadcastState: () => useTabStore.getState(),
        pauseBroadcast: () => useTabStore.getState().setBroadcastEnabled(false),
        texts: () => connectionTexts(textsRef.current),
        onOutput: (bytes) => {
          if (recordingRef.current) recorder.output(bytes);
        },
      },
      onChange: setView,
    });
    const markers = attachLogMarkers(
      terminal,
      propsRef.current.isTabVisible && useLogHighlightStore.getState().highlightingEnabled,
    );
    const cursor = attachPaneCursor(terminal, host, webgl, () => propsRef.current.isTabVisible);
    const { blink, flash, focused } = cursor;
    // After the cursor, whose idle caret must see the field's events first.
    const composed = terminal.textarea ? attachComposedInput(terminal.textarea, host, (text) => terminal.input(text)) : null;
    liveRef.current = { terminal, fit, search, webgl, connection, blink, flash, focused, output, markers, recorder };

    fitNow();
    webgl.ensure();

    const subscriptions = [
      // The input path: typed keys and pastes as UTF-8, binary reports one byte per character.
      terminal.onData((data) => {
        cursor.activity();
        output.typed();
        connection.input(textBytes(data), reviewedPasteRef.current);
      }),
      terminal.onBinary((data) => connection.input(binaryBytes(data))),
      terminal.onSelectionChange(() => {
        const selection = terminal.getSelection();
        if (selection !== "" && usePreferenceStore.getState().preferences.copyOnSelect) void copyToClipboard(selection);
      }),
      terminal.onResize(() => connection.resized()),
      // A new cell size (a font that arrived, a new line height, another pixel ratio) refits at once.
      onCellSizeChange(terminal, () => fitNow()),
      onFontsLoaded(document, () => {
        remeasureCell(terminal);
        fitNow();
      }),
    ];
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => fitNow()) : null;
    observer?.observe(host);
    // Every paste with a live session passes here first: controls are stripped, and pastes that
    // need a look are held for review instead of reaching the terminal.
    const onPaste = (event: ClipboardEvent) => {
      if (connection.sessionId === null) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      inputs.pasteText(event.clipboardData?.getData("text/plain") ?? "");
    };
    host.addEventListener("paste", onPaste, true);
    const unregister = [
      registerPaneInput(paneId, (sessionId, text, run, mayPause) => connection.runText(sessionId, text, run, mayPause)),
      registerPaneTextProvider(paneId, () => recentPaneText(terminal.buffer.active)),
      registerAutomationPaneText(paneId, () => visibleText(terminal)),
      usePreferenceStore.subscribe((state, previous) => {
        if (state.preferences.sshAutoReconnect !== previous.preferences.sshAutoReconnect) {
          connection.autoReconnectChanged(state.preferences.sshAutoReconnect);
        }
      }),
    ];

    connection.connect(0);

    return () => {
      liveRef.current = null;
      host.removeEventListener("paste", onPaste, true);
      recordingRef.current = false;
      markers.dispose();
      composed?.dispose();
      cursor.dispose();
      connection.dispose();
      output.dispose();
      webgl.dispose();
      for (const subscription of subscriptions) subscription.dispose();
      observer?.disconnect();
      for (const remove of unregister) remove();
      terminal.dispose();
    };
    // The terminal lives exactly as long as the pane; everything it calls later reads the live
    // pane through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
