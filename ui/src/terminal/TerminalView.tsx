// One terminal pane: an xterm.js terminal bound to one backend session. The pane opens its session
// itself when it mounts, shows the connection's state, route and host-key question in its header
// and overlays, writes keystrokes back through its write queue, follows its box's size, and closes
// its session when its leaf goes away. This module is its own lazily loaded chunk, together with
// xterm.js and its fit, search and web-links addons; the WebGL renderer is a further chunk.

import "@xterm/xterm/css/xterm.css";
import "./terminalPane.css";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import { Columns2, Logs, Route, RotateCw, Rows2, Search, X } from "lucide-react";
import { lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { backendApi } from "../bridge";
import { pageBacklog } from "../bridge/pageBacklog";
import { errorText } from "../bridge/errors";
import { ContextMenu } from "../components/ContextMenu";
import type { MenuItem } from "../components/menuItems";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useLogHighlightStore } from "../stores/logHighlightStore";
import type { LocaleDictionary } from "../i18n/dictionary";
import { useDictionary } from "../i18n/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { loadTerminalFont } from "../preferences/terminalFonts";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { leavesOf } from "../tabs/paneTree";
import { shortcutLabels } from "../tabs/shortcuts";
import { workspaceHandlesKey } from "../tabs/useWorkspaceShortcuts";
import { broadcastTargets } from "../tabs/tabModel";
import { onCellSizeChange, onFontsLoaded, remeasureCell } from "./cellMetrics";
import { blinkAllowed, CursorBlink, CursorFlash } from "./cursorBlink";
import { HostKeyDialog } from "./HostKeyDialog";
import { OutputPump, pageOutput } from "./outputPump";
import { IdleCaret } from "./idleCaret";
import { linkActivator } from "./links";
import { usePaneStatusStore } from "./paneStatus";
import { PaneConnection, paneKind, realTimers, type ConnectionTexts, type PaneConnectionView } from "./paneConnection";
import { attachLogMarkers, type LogMarkers } from "./logMarkers";
import { binaryBytes, keyboardTarget, textBytes } from "./paneInput";
import { paneMenuItems } from "./paneMenu";
import { bufferExportText, exportFileName, Recorder } from "./paneRecording";
import { PasteReviewDialog } from "./PasteReviewDialog";
import { pasteReviewDecision, stripPasteControls, type PasteReviewDecision } from "./pasteReview";
import { registerPaneInput, registerPaneLogOpener, registerPaneTextProvider } from "./paneRegistries";
import {
  fitResize,
  KEEP_FOCUS_ATTRIBUTE,
  mayFocusTerminal,
  showsReconnectButton,
  showsRouteButton,
  statusLine,
  type TerminalViewProps,
} from "./paneView";
import { RoutePanel } from "./RoutePanel";
import { SearchBox } from "./SearchBox";
import { recentPaneText, splitTooltip } from "./terminalText";
import { initialTerminalOptions, liveTerminalOptions, paneBackground, panePadding, type AppearanceInputs } from "./terminalOptions";
import { WebglRenderer } from "./webglRenderer";
import { registerAutomationPaneText } from "./automationHook";

const TerminalLogPanel = lazy(() => import("./TerminalLogPanel"));
import { TerminalMetricsStrip } from "../sessionTools/TerminalMetricsStrip";

function connectionTexts(t: LocaleDictionary): ConnectionTexts {
  return {
    connecting: t.terminal.connecting,
    sessionClosed: t.terminal.sessionClosed,
    connectionError: t.terminal.connectionError,
    tmuxUnavailable: t.tmuxSessions.unavailable,
    tmuxAttachFailed: t.tmuxSessions.attachFailed,
    tmuxSourceClosed: t.tmuxSessions.sourceClosed,
    tmuxTerminalClosed: t.tmuxSessions.terminalClosed,
  };
}

/** The pane is the active pane of the active tab, and that tab shows its panes. */
function paneIsVisibleAndActive(tabId: string, paneId: string): boolean {
  const state = useTabStore.getState();
  const tab = state.tabs.find((entry) => entry.id === state.activeTabId);
  return tab !== undefined && tab.id === tabId && tab.viewMode !== "files" && tab.activePaneId === paneId;
}

function paneExists(paneId: string): boolean {
  return useTabStore.getState().tabs.some((tab) => leavesOf(tab.splitTree).some((leaf) => leaf.paneId === paneId));
}

function sshSessionOpen(sessionId: string): boolean {
  return useTabStore
    .getState()
    .tabs.some((tab) => leavesOf(tab.splitTree).some((leaf) => leaf.protocol === "ssh" && leaf.sessionId === sessionId));
}

function currentAppearance(): AppearanceInputs {
  const wallpaper = useWorkspaceAppearanceStore.getState().wallpaper;
  const tabs = useTabStore.getState();
  return {
    preferences: usePreferenceStore.getState().preferences,
    paletteId: tabs.terminalTheme,
    fontSize: tabs.fontSize,
    wallpaperStrength: wallpaper ? wallpaper.strength : null,
  };
}

interface Live {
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

/** The rows in view, trailing blanks removed: what the user sees of the pane. */
function visibleText(terminal: Terminal): string {
  const buffer = terminal.buffer.active;
  const rows: string[] = [];
  for (let row = buffer.viewportY; row < Math.min(buffer.length, buffer.viewportY + terminal.rows); row += 1) {
    rows.push((buffer.getLine(row)?.translateToString(true) ?? "").trimEnd());
  }
  return rows.join("\n");
}

/** A split text up to " (", where its shortcut would follow. */
function splitLabel(text: string): string {
  const cut = text.indexOf(" (");
  return cut === -1 ? text : text.slice(0, cut);
}

/** Writes the clipboard; failures are ignored. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Nothing to do: the selection is still there to copy by hand.
  }
}

interface HeldPaste {
  text: string;
  sessionId: string;
  decision: PasteReviewDecision;
}

const recordingClock = { monotonic: () => performance.now(), wall: () => Date.now() };

export default function TerminalView(props: TerminalViewProps) {
  const { tabId, pane, isActivePane, hasMultiplePanes, isTabVisible } = props;
  const t = useDictionary();
  const mac = useMemo(() => isMacPlatform(), []);
  const labels = shortcutLabels(mac);

  const rootRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const routeButtonRef = useRef<HTMLButtonElement>(null);
  const liveRef = useRef<Live | null>(null);
  const propsRef = useRef(props);
  const textsRef = useRef(t);
  useLayoutEffect(() => {
    propsRef.current = props;
    textsRef.current = t;
  });

  const [view, setView] = useState<PaneConnectionView>({
    state: "connecting",
    statusText: t.terminal.connecting,
    sessionId: null,
    route: [],
    challenge: null,
    countdown: null,
  });
  const [searchOpen, setSearchOpen] = useState(false);
  const [routeOpen, setRouteOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const logButtonRef = useRef<HTMLButtonElement>(null);
  const [heldPaste, setHeldPaste] = useState<HeldPaste | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [recording, setRecording] = useState(false);
  const recordingRef = useRef(false);
  // Set while a reviewed paste is typed, so the keystroke path keeps it to this pane's session.
  const reviewedPasteRef = useRef(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const highlighting = useLogHighlightStore((state) => state.highlightingEnabled);
  const locale = useLocaleThemeStore((state) => state.resolvedLocale);

  const preferences = usePreferenceStore((state) => state.preferences);
  const paletteId = useTabStore((state) => state.terminalTheme);
  const fontSize = useTabStore((state) => state.fontSize);
  const wallpaperStrength = useWorkspaceAppearanceStore((state) => (state.wallpaper ? state.wallpaper.strength : null));
  const isBroadcastTarget = useTabStore(
    (state) => state.broadcastEnabled && broadcastTargets(state).some((entry) => entry.paneId === pane.paneId),
  );
  const kind = paneKind(pane);

  function focusTerminal() {
    const live = liveRef.current;
    if (live && mayFocusTerminal(document, rootRef.current)) live.terminal.focus();
  }

  function fitNow() {
    const live = liveRef.current;
    const host = hostRef.current;
    if (!live || !host) return;
    const next = fitResize(
      { width: host.clientWidth, height: host.clientHeight },
      live.fit.proposeDimensions(),
      { cols: live.terminal.cols, rows: live.terminal.rows },
    );
    if (next) live.terminal.resize(next.cols, next.rows);
  }

  /**
   * Text on its way into the terminal from a paste. Held for review when it needs a look,
   * otherwise typed at once (following the keyboard targets) with its controls removed.
   */
  function pasteText(text: string) {
    const live = liveRef.current;
    const sessionId = live?.connection.sessionId ?? null;
    if (!live || sessionId === null || text === "") return;
    const state = useTabStore.getState();
    const target = keyboardTarget(state, propsRef.current.pane.paneId, sessionId);
    const decision = pasteReviewDecision({
      text,
      confirmMultiline: usePreferenceStore.getState().preferences.confirmMultilinePaste,
      keyboardSessions: target.broadcastIds?.length ?? 1,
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
    if (live.connection.sessionId === held.sessionId && paneIsVisibleAndActive(propsRef.current.tabId, pane.paneId)) {
      typePaste(held.text, !held.decision.broadcast);
    }
    refocusNextFrame();
  }

  function refocusNextFrame() {
    requestAnimationFrame(() => {
      if (paneIsVisibleAndActive(propsRef.current.tabId, pane.paneId)) focusTerminal();
    });
  }

  /** Menu and right-click paste: the clipboard's text, while this pane may take it. */
  async function pasteFromClipboard() {
    const live = liveRef.current;
    const sessionId = live?.connection.sessionId ?? null;
    if (!live || sessionId === null || !paneIsVisibleAndActive(propsRef.current.tabId, pane.paneId)) return;
    if (typeof navigator.clipboard?.readText !== "function") return;
    let text = "";
    try {
      text = await navigator.clipboard.readText();
    } catch {
      return;
    }
    if (live.connection.sessionId !== sessionId || !paneIsVisibleAndActive(propsRef.current.tabId, pane.paneId)) return;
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
        void copyText(selection);
        terminal.clearSelection();
      } else void pasteFromClipboard();
      return;
    }
    const refocus = () => focusTerminal();
    const tabId = propsRef.current.tabId;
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
          void copyText(terminal.getSelection());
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
        splitRight: () => store().splitPane(tabId, pane.paneId, "horizontal"),
        splitDown: () => store().splitPane(tabId, pane.paneId, "vertical"),
        exportBuffer,
        toggleRecording,
      },
    );
    setMenu({ x: event.clientX, y: event.clientY, items });
  }

  // Create the terminal and start the first connect, once per pane.
  useEffect(() => {
    const host = hostRef.current!;
    const paneId = propsRef.current.pane.paneId;
    const activateLink = linkActivator(mac);
    const terminal = new Terminal({
      ...initialTerminalOptions(currentAppearance()),
      cursorBlink: false, // the blink governor below decides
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
    terminal.attachCustomKeyEventHandler((event) => !workspaceHandlesKey(event));

    const webgl = new WebglRenderer(terminal, () => useWorkspaceAppearanceStore.getState().wallpaper === null);
    const output = new OutputPump(terminal, pageBacklog, pageOutput);
    output.setVisible(propsRef.current.isTabVisible);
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
    const recorder = new Recorder(recordingClock);
    const markers = attachLogMarkers(
      terminal,
      propsRef.current.isTabVisible && useLogHighlightStore.getState().highlightingEnabled,
    );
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
    blink.setAllowed(blinkAllowed(usePreferenceStore.getState().preferences.blink, propsRef.current.isTabVisible, focused()));
    const caret = terminal.textarea ? new IdleCaret(terminal.textarea, host, realTimers) : null;
    liveRef.current = { terminal, fit, search, webgl, connection, blink, flash, focused, output, markers, recorder };
    const activity = () => {
      blink.activity();
      flash.kick();
    };

    fitNow();
    webgl.ensure();

    const subscriptions = [
      terminal.onData((data) => {
        activity();
        output.typed();
        connection.input(textBytes(data), reviewedPasteRef.current);
      }),
      terminal.onSelectionChange(() => {
        const selection = terminal.getSelection();
        if (selection !== "" && usePreferenceStore.getState().preferences.copyOnSelect) void copyText(selection);
      }),
      terminal.onWriteParsed(activity),
      terminal.onBinary((data) => connection.input(binaryBytes(data))),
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
    // Only the pane with the keyboard blinks; focus counts as a sign of use.
    const onFocusChange = () =>
      blink.setAllowed(blinkAllowed(usePreferenceStore.getState().preferences.blink, propsRef.current.isTabVisible, focused()));
    terminal.textarea?.addEventListener("focus", onFocusChange);
    terminal.textarea?.addEventListener("blur", onFocusChange);
    // Every paste with a live session passes here first: controls are stripped, and pastes that
    // need a look are held for review instead of reaching the terminal.
    const onPaste = (event: ClipboardEvent) => {
      if (connection.sessionId === null) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      pasteText(event.clipboardData?.getData("text/plain") ?? "");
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
      terminal.textarea?.removeEventListener("focus", onFocusChange);
      terminal.textarea?.removeEventListener("blur", onFocusChange);
      host.removeEventListener("paste", onPaste, true);
      recordingRef.current = false;
      markers.dispose();
      blink.dispose();
      flash.dispose();
      caret?.dispose();
      connection.dispose();
      output.dispose();
      webgl.dispose();
      for (const subscription of subscriptions) subscription.dispose();
      observer?.disconnect();
      for (const remove of unregister) remove();
      terminal.dispose();
    };
    // The terminal lives exactly as long as the pane; the paste path reads the live pane
    // through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The log-panel opener is keyed by the tab, which changes when the pane's tab is docked.
  useEffect(() => registerPaneLogOpener(tabId, pane.paneId, () => setLogsOpen(true)), [tabId, pane.paneId]);

  // Appearance follows the preferences while the terminal runs.
  useEffect(() => {
    const live = liveRef.current;
    if (!live) return;
    const inputs: AppearanceInputs = { preferences, paletteId, fontSize, wallpaperStrength };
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

  useEffect(() => {
    liveRef.current?.markers.setVisible(isTabVisible && highlighting);
  }, [isTabVisible, highlighting]);

  // A held paste is for this pane while it is the one the user looks at, connected.
  useEffect(() => {
    if (heldPaste && (!isTabVisible || !isActivePane || view.state !== "connected" || view.sessionId !== heldPaste.sessionId)) {
      setHeldPaste(null);
    }
  }, [heldPaste, isTabVisible, isActivePane, view.state, view.sessionId]);

  // The tab strip shows the pane's real state on its tab's dot.
  useEffect(() => usePaneStatusStore.getState().set(pane.paneId, view.state), [pane.paneId, view.state]);
  useEffect(() => {
    const paneId = pane.paneId;
    return () => usePaneStatusStore.getState().remove(paneId);
  }, [pane.paneId]);
  // A file view waiting for this pane's session hears why none will come.
  useEffect(() => {
    if (view.state === "error" && !view.challenge) useTabStore.getState().paneConnectFailed(pane.paneId, view.statusText);
  }, [pane.paneId, view.state, view.challenge, view.statusText]);

  // The terminal's own input element carries its label in the interface language.
  useEffect(() => {
    liveRef.current?.terminal.textarea?.setAttribute("aria-label", t.terminal.inputLabel);
  }, [t.terminal.inputLabel]);

  // A hidden pane draws nothing of its own accord: its cursor rests and its output waits.
  useEffect(() => {
    const live = liveRef.current;
    live?.blink.setAllowed(blinkAllowed(usePreferenceStore.getState().preferences.blink, isTabVisible, live.focused()));
    liveRef.current?.output.setVisible(isTabVisible);
  }, [isTabVisible]);

  // Shown and active again: refit and take focus.
  useEffect(() => {
    if (!isTabVisible || !isActivePane) return;
    const frame = requestAnimationFrame(() => {
      fitNow();
      focusTerminal();
    });
    return () => cancelAnimationFrame(frame);
  }, [isTabVisible, isActivePane]);

  const connection = () => liveRef.current?.connection;
  const last = view.route[view.route.length - 1];
  const line = statusLine(t, view, kind, pane);
  const frame = isBroadcastTarget ? " kx-pane-broadcast" : isActivePane && hasMultiplePanes ? " kx-pane-active" : "";
  const store = useTabStore.getState;

  return (
    <div
      ref={rootRef}
      className={`kx-pane${frame}`}
      style={{ background: paneBackground(paletteId, wallpaperStrength !== null) }}
      onMouseDownCapture={() => store().setActivePane(propsRef.current.tabId, pane.paneId)}
      onContextMenuCapture={() => store().setActivePane(propsRef.current.tabId, pane.paneId)}
      data-terminal-pane=""
      data-testid="terminal-pane"
      data-pane-id={pane.paneId}
      data-state={view.state}
    >
      <header className="kx-pane-header" data-testid="pane-header">
        <div className="kx-pane-identity">
          <span className={`kx-pane-dot kx-pane-dot-${view.state}`} aria-hidden data-testid="pane-status-dot" />
          <span className="kx-pane-title" title={pane.title} data-testid="pane-title">
            {pane.title}
          </span>
          {line ? (
            <span className="kx-pane-status" title={line} data-testid="pane-status">
              {line}
            </span>
          ) : null}
          {isBroadcastTarget ? (
            <span className="kx-pane-badge" data-testid="pane-sync-badge">
              {t.terminal.syncBadge}
            </span>
          ) : null}
        </div>
        {preferences.showServerMetrics && isTabVisible && kind !== "local" && view.state === "connected" && view.sessionId ? (
          <TerminalMetricsStrip sessionId={view.sessionId} paneTitle={pane.title} />
        ) : null}
        <div className="kx-pane-actions">
          {showsRouteButton(view, pane) ? (
            <button
              ref={routeButtonRef}
              type="button"
              className="kx-icon-btn h-6 w-6"
              title={t.route.title}
              aria-label={t.route.title}
              aria-expanded={routeOpen}
              onClick={() => setRouteOpen((open) => !open)}
              {...{ [KEEP_FOCUS_ATTRIBUTE]: "" }}
              data-testid="pane-route-button"
            >
              <Route size={13} aria-hidden />
            </button>
          ) : null}
          {showsReconnectButton(view, kind) ? (
            <button
              type="button"
              className="kx-text-btn h-6 px-2"
              onClick={() => connection()?.connect(0)}
              data-testid="pane-reconnect"
            >
              <RotateCw size={12} aria-hidden />
              {t.terminal.reconnect}
            </button>
          ) : null}
          <button
            ref={logButtonRef}
            type="button"
            className="kx-icon-btn h-6 w-6"
            title={t.terminal.logsBtn}
            aria-label={t.terminal.logsBtn}
            aria-pressed={logsOpen}
            onClick={() => {
              setLogsOpen((open) => !open);
              setSearchOpen(false);
              setRouteOpen(false);
            }}
            {...{ [KEEP_FOCUS_ATTRIBUTE]: "" }}
            data-testid="pane-logs"
          >
            <Logs size={13} aria-hidden />
          </button>
          <button
            type="button"
            className="kx-icon-btn h-6 w-6"
            title={t.terminal.findBtn}
            aria-label={t.terminal.findBtn}
            aria-pressed={searchOpen}
            onClick={() => {
              setSearchOpen((open) => !open);
              setLogsOpen(false);
            }}
            data-testid="pane-find"
          >
            <Search size={13} aria-hidden />
          </button>
          <button
            type="button"
            className="kx-icon-btn h-6 w-6"
            title={splitTooltip(t.terminal.splitRight, labels.splitRight)}
            aria-label={splitTooltip(t.terminal.splitRight, labels.splitRight)}
            onClick={() => store().splitPane(propsRef.current.tabId, pane.paneId, "horizontal")}
            data-testid="pane-split-right"
          >
            <Columns2 size={13} aria-hidden />
          </button>
          <button
            type="button"
            className="kx-icon-btn h-6 w-6"
            title={splitTooltip(t.terminal.splitDown, labels.splitDown)}
            aria-label={splitTooltip(t.terminal.splitDown, labels.splitDown)}
            onClick={() => store().splitPane(propsRef.current.tabId, pane.paneId, "vertical")}
            data-testid="pane-split-down"
          >
            <Rows2 size={13} aria-hidden />
          </button>
          <button
            type="button"
            className="kx-icon-btn h-6 w-6"
            title={t.terminal.closePane}
            aria-label={t.terminal.closePane}
            onClick={() => {
              connection()?.clearCountdown();
              store().closePane(propsRef.current.tabId, pane.paneId);
            }}
            data-testid="pane-close"
          >
            <X size={13} aria-hidden />
          </button>
        </div>
      </header>

      <div className="relative min-h-0 flex-1" onContextMenu={onTerminalContextMenu}>
        {/* The padding is the host's offset, not CSS padding: the fit measures the host's box, and
            rows must fit inside what is left once the padding is taken away. */}
        <div
          ref={hostRef}
          className="kx-terminal absolute"
          style={{ inset: panePadding(preferences) }}
          data-testid="terminal-host"
        />
        {searchOpen && liveRef.current ? (
          <SearchBox
            search={liveRef.current.search}
            selection={liveRef.current.terminal}
            onClose={() => {
              setSearchOpen(false);
              focusTerminal();
            }}
          />
        ) : null}
        {logsOpen && liveRef.current ? (
          <Suspense fallback={null}>
            <TerminalLogPanel
              terminal={liveRef.current.terminal}
              isVisible={isTabVisible}
              onClose={() => {
                setLogsOpen(false);
                logButtonRef.current?.focus();
              }}
              onLocate={() => {
                setLogsOpen(false);
                focusTerminal();
              }}
            />
          </Suspense>
        ) : null}
        {recording ? (
          <div className="kx-recording-badge" role="status" data-testid="pane-recording">
            REC
          </div>
        ) : null}
        {saveError ? (
          <div className="kx-alert kx-save-error" role="alert" data-testid="pane-save-error" onClick={() => setSaveError(null)}>
            {saveError}
          </div>
        ) : null}
        {menu ? <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} testId="pane-menu" /> : null}
        {heldPaste && isTabVisible && isActivePane ? (
          <PasteReviewDialog
            text={heldPaste.text}
            decision={heldPaste.decision}
            paneTitle={pane.title}
            onAccept={acceptHeldPaste}
            onCancel={() => {
              setHeldPaste(null);
              refocusNextFrame();
            }}
          />
        ) : null}
        {routeOpen && showsRouteButton(view, pane) ? (
          <RoutePanel
            records={view.route}
            state={view.state}
            statusText={view.statusText}
            hasChallenge={view.challenge !== null}
            onClose={() => {
              setRouteOpen(false);
              routeButtonRef.current?.focus();
            }}
          />
        ) : null}
        {view.countdown !== null ? (
          <div className="kx-reconnect-box" role="status" data-testid="pane-countdown">
            <span data-testid="pane-countdown-text">{t.terminal.reconnectCountdown(view.countdown)}</span>
            <button
              type="button"
              className="kx-btn h-6 px-2 text-[11.5px]"
              onClick={() => connection()?.connect(0)}
              data-testid="pane-reconnect-now"
            >
              {t.terminal.reconnectNow}
            </button>
            <button
              type="button"
              className="kx-btn h-6 px-2 text-[11.5px]"
              aria-label={t.terminal.cancelReconnect}
              onClick={() => connection()?.clearCountdown()}
              data-testid="pane-reconnect-cancel"
            >
              {t.modal.cancel}
            </button>
          </div>
        ) : null}
        {view.challenge ? (
          <HostKeyDialog
            challenge={view.challenge}
            lastRoute={last}
            autoFocus={isTabVisible && isActivePane}
            onDismiss={() => connection()?.dismissChallenge()}
            onTrust={() => {
              void connection()?.trustAndConnect();
              // The keyboard goes back to the terminal with the question, before the button it was
              // on leaves the page: keys typed from now on are held for the session to come.
              focusTerminal();
            }}
          />
        ) : null}
      </div>
    </div>
  );
}
