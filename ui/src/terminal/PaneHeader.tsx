// The header of a terminal pane: its status dot, title, status line and broadcast badge, the
// server metrics strip, and the pane's buttons (route, reconnect, logs, find, split, close).

import { Columns2, Logs, Route, RotateCw, Rows2, Search, X, type LucideIcon } from "lucide-react";
import type { RefObject } from "react";
import type { LocaleDictionary } from "../i18n/dictionary";
import { TerminalMetricsStrip } from "../sessionTools/TerminalMetricsStrip";
import type { PaneLeaf } from "../models/paneTree";
import type { shortcutLabels } from "../models/shortcuts";
import type { PaneConnectionView, PaneKind } from "./paneConnection";
import { KEEP_FOCUS_ATTRIBUTE, showsReconnectButton, showsRouteButton } from "./paneView";
import { splitTooltip } from "./terminalText";

interface PaneHeaderProps {
  t: LocaleDictionary;
  labels: ReturnType<typeof shortcutLabels>;
  pane: PaneLeaf;
  view: PaneConnectionView;
  kind: PaneKind;
  /** The line under the title (see statusLine). */
  line: string;
  isBroadcastTarget: boolean;
  showMetrics: boolean;
  routeOpen: boolean;
  routeButtonRef: RefObject<HTMLButtonElement>;
  logsOpen: boolean;
  logButtonRef: RefObject<HTMLButtonElement>;
  searchOpen: boolean;
  onToggleRoute: () => void;
  onReconnect: () => void;
  onToggleLogs: () => void;
  onToggleSearch: () => void;
  onSplit: (direction: "horizontal" | "vertical") => void;
  onClose: () => void;
}

interface IconButtonProps {
  label: string;
  icon: LucideIcon;
  onClick: () => void;
  testId: string;
  pressed?: boolean;
  expanded?: boolean;
  buttonRef?: RefObject<HTMLButtonElement>;
  /** Clicking it leaves the keyboard where it was (see mayFocusTerminal). */
  keepFocus?: boolean;
}

function IconButton({ label, icon: Icon, onClick, testId, pressed, expanded, buttonRef, keepFocus }: IconButtonProps) {
  return (
    <button
      ref={buttonRef}
      type="button"
      className="kx-icon-btn h-6 w-6"
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      aria-expanded={expanded}
      onClick={onClick}
      {...(keepFocus ? { [KEEP_FOCUS_ATTRIBUTE]: "" } : {})}
      data-testid={testId}
    >
      <Icon size={13} aria-hidden />
    </button>
  );
}

export function PaneHeader(props: PaneHeaderProps) {
  const { t, labels, pane, view, kind, line, isBroadcastTarget, showMetrics, routeOpen, routeButtonRef } = props;
  const { logsOpen, logButtonRef, searchOpen, onToggleRoute, onReconnect, onToggleLogs, onToggleSearch, onSplit, onClose } =
    props;
  return (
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
      {showMetrics && view.sessionId ? (
        <TerminalMetricsStrip sessionId={view.sessionId} paneTitle={pane.title} />
      ) : null}
      <div className="kx-pane-actions">
        {showsRouteButton(view, pane) ? (
          <IconButton
            label={t.route.title}
            icon={Route}
            expanded={routeOpen}
            buttonRef={routeButtonRef}
            keepFocus
            onClick={onToggleRoute}
            testId="pane-route-button"
          />
        ) : null}
        {showsReconnectButton(view, kind) ? (
          <button
            type="button"
            className="kx-text-btn h-6 px-2"
            onClick={onReconnect}
            data-testid="pane-reconnect"
          >
            <RotateCw size={12} aria-hidden />
            {t.terminal.reconnect}
          </button>
        ) : null}
        <IconButton
          label={t.terminal.logsBtn}
          icon={Logs}
          pressed={logsOpen}
          buttonRef={logButtonRef}
          keepFocus
          onClick={onToggleLogs}
          testId="pane-logs"
        />
        <IconButton label={t.terminal.findBtn} icon={Search} pressed={searchOpen} onClick={onToggleSearch} testId="pane-find" />
        <IconButton
          label={splitTooltip(t.terminal.splitRight, labels.splitRight)}
          icon={Columns2}
          onClick={() => onSplit("horizontal")}
          testId="pane-split-right"
        />
        <IconButton
          label={splitTooltip(t.terminal.splitDown, labels.splitDown)}
          icon={Rows2}
          onClick={() => onSplit("vertical")}
          testId="pane-split-down"
        />
        <IconButton label={t.terminal.closePane} icon={X} onClick={onClose} testId="pane-close" />
      </div>
    </header>
  );
}
