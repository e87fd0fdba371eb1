// One terminal pane: an xterm.js terminal bound to one backend session. The pane opens its session
// itself when it mounts, shows the connection's state, route and host-key question in its header
// and overlays, writes keystrokes back through its write queue, follows its box's size, and closes
// its session when its leaf goes away. This module is its own lazily loaded chunk, together with
// xterm.js and its fit, search and web-links addons; the WebGL renderer is a further chunk.
//
// The terminal's life and its wiring to the session are in usePaneTerminal, the user's tools
// (pastes, menu, recording) in usePaneTools, the live look in usePaneAppearance and the header in
// PaneHeader; this component holds the pane's state and lays it out.

import "@xterm/xterm/css/xterm.css";
import "./terminalPane.css";
import { lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ContextMenu } from "../components/ContextMenu";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useLogHighlightStore } from "../stores/logHighlightStore";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { broadcastTargets } from "../models/tabModel";
import { shortcutLabels } from "../models/shortcuts";
import { blinkAllowed } from "./cursorBlink";
import { HostKeyDialog } from "./HostKeyDialog";
import { PaneHeader } from "./PaneHeader";
import { paneKind, type PaneConnectionView } from "./paneConnection";
import { registerPaneLogOpener } from "./paneRegistries";
import { usePaneStatusStore } from "../stores/paneStatus";
import { fitResize, focusMovedSince, mayFocusTerminal, showsRouteButton, statusLine, type TerminalViewProps } from "./paneView";
import { PasteReviewDialog } from "./PasteReviewDialog";
import { RoutePanel } from "./RoutePanel";
import { SearchBox } from "./SearchBox";
import { paneBackground, panePadding } from "./terminalOptions";
import { usePaneAppearance } from "./usePaneAppearance";
import type { Live } from "./paneTerminal";
import { usePaneTerminal } from "./usePaneTerminal";
import { usePaneTools } from "./usePaneTools";

const TerminalLogPanel = lazy(() => import("./TerminalLogPanel"));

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

  const tools = usePaneTools({ liveRef, propsRef, textsRef, t, locale, labels, focusTerminal });
  usePaneTerminal({
    hostRef,
    liveRef,
    propsRef,
    textsRef,
    mac,
    setView,
    focusTerminal,
    fitNow,
    pasteText: tools.pasteText,
    reviewedPasteRef: tools.reviewedPasteRef,
    recordingRef: tools.recordingRef,
  });

  // The log-panel opener is keyed by the tab, which changes when the pane's tab is docked.
  useEffect(() => registerPaneLogOpener(tabId, pane.paneId, () => setLogsOpen(true)), [tabId, pane.paneId]);

  usePaneAppearance({ preferences, paletteId, fontSize, wallpaperStrength }, liveRef, propsRef, fitNow);

  useEffect(() => {
    liveRef.current?.markers.setVisible(isTabVisible && highlighting);
  }, [isTabVisible, highlighting]);

  // A held paste is for this pane while it is the one the user looks at, connected.
  useEffect(() => {
    const held = tools.heldPaste;
    if (held && (!isTabVisible || !isActivePane || view.state !== "connected" || view.sessionId !== held.sessionId)) {
      tools.setHeldPaste(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tools.heldPaste, isTabVisible, isActivePane, view.state, view.sessionId]);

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

  // Shown and active again: refit and take focus, unless the user has moved focus on meanwhile
  // (a frame can come late on a busy machine, after a click on a tab and a move to another control).
  useEffect(() => {
    if (!isTabVisible || !isActivePane) return;
    const shownWith = document.activeElement;
    const frame = requestAnimationFrame(() => {
      fitNow();
      if (!focusMovedSince(document, shownWith)) focusTerminal();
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
      <PaneHeader
        t={t}
        labels={labels}
        pane={pane}
        view={view}
        kind={kind}
        line={line}
        isBroadcastTarget={isBroadcastTarget}
        showMetrics={preferences.showServerMetrics && isTabVisible && kind !== "local" && view.state === "connected"}
        routeOpen={routeOpen}
        routeButtonRef={routeButtonRef}
        logsOpen={logsOpen}
        logButtonRef={logButtonRef}
        searchOpen={searchOpen}
        onToggleRoute={() => setRouteOpen((open) => !open)}
        onReconnect={() => connection()?.connect(0)}
        onToggleLogs={() => {
          setLogsOpen((open) => !open);
          setSearchOpen(false);
          setRouteOpen(false);
        }}
        onToggleSearch={() => {
          setSearchOpen((open) => !open);
          setLogsOpen(false);
        }}
        onSplit={(direction) => store().splitPane(propsRef.current.tabId, pane.paneId, direction)}
        onClose={() => {
          connection()?.clearCountdown();
          store().closePane(propsRef.current.tabId, pane.paneId);
        }}
      />

      <div className="relative min-h-0 flex-1" onContextMenu={tools.onTerminalContextMenu}>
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
        {tools.recording ? (
          <div className="kx-recording-badge" role="status" data-testid="pane-recording">
            REC
          </div>
        ) : null}
        {tools.saveError ? (
          <div className="kx-alert kx-save-error" role="alert" data-testid="pane-save-error" onClick={tools.clearSaveError}>
            {tools.saveError}
          </div>
        ) : null}
        {tools.menu ? (
          <ContextMenu x={tools.menu.x} y={tools.menu.y} items={tools.menu.items} onClose={tools.closeMenu} testId="pane-menu" />
        ) : null}
        {tools.heldPaste && isTabVisible && isActivePane ? (
          <PasteReviewDialog
            text={tools.heldPaste.text}
            decision={tools.heldPaste.decision}
            paneTitle={pane.title}
            onAccept={tools.acceptHeldPaste}
            onCancel={tools.cancelHeldPaste}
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
