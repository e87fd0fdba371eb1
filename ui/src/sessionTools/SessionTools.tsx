// The SSH session tools dialog: local port forwards and SOCKS5 proxies, server metrics with small
// history charts, and the server's tmux sessions (each opens in a new tab). Every view works on one
// chosen SSH session; it is rebuilt when the choice changes. Loaded on demand as its own chunk.

import { X } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { Modal } from "../components/Modal";
import { listPanes } from "../models/tabModel";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { ForwardView } from "./ForwardView";
import { MetricsView } from "./MetricsView";
import { chooseSession, sessionChoices } from "./sessionChoice";
import { TmuxView } from "./TmuxView";
import "./sessionTools.css";

export type SessionToolsView = "forward" | "metrics" | "tmux";

interface Props {
  onClose(): void;
  initialView?: SessionToolsView;
}

export default function SessionTools({ onClose, initialView = "forward" }: Props) {
  const t = useDictionary();
  const s = t.sessionTools;
  const closeRef = useRef<HTMLButtonElement>(null);
  const [view, setView] = useState<SessionToolsView>(initialView);
  const [picked, setPicked] = useState<string | null>(null);
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const choices = useMemo(() => sessionChoices(listPanes(tabs)), [tabs]);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;
  const chosen = chooseSession(choices, picked, activeTab);

  const views: [SessionToolsView, string][] = [
    ["forward", s.forward],
    ["metrics", s.metrics],
    ["tmux", t.tmuxSessions.title],
  ];

  return (
    <Modal title={s.title} onClose={onClose} initialFocus={closeRef} className="relative kx-tools-dialog" testId="session-tools">
      <button
        ref={closeRef}
        type="button"
        className="kx-icon-btn absolute right-3 top-3"
        aria-label={s.close}
        title={s.close}
        onClick={onClose}
        data-testid="session-tools-close"
      >
        <X size={15} aria-hidden />
      </button>
      <div className="flex min-h-0 flex-col gap-3 px-5 pb-5 pt-3 text-[12.5px]">
        <div className="kx-tools-tabs" role="tablist">
          {views.map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={view === id}
              className="kx-tools-tab"
              onClick={() => setView(id)}
              data-testid={`session-tools-view-${id}`}
            >
              {label}
            </button>
          ))}
        </div>
        {chosen === null ? (
          <p className="text-kx-text-2" data-testid="session-tools-no-session">
            {s.noSession}
          </p>
        ) : (
          <>
            <label className="flex flex-col gap-1 text-[11px]">
              {s.session}
              <select
                className="kx-tools-input"
                value={chosen.sessionId}
                onChange={(event) => setPicked(event.target.value)}
                data-testid="session-tools-session"
              >
                {choices.map((choice) => (
                  <option key={choice.sessionId} value={choice.sessionId}>
                    {choice.label}
                  </option>
                ))}
              </select>
            </label>
            {view === "forward" ? <ForwardView key={chosen.sessionId} t={t} sessionId={chosen.sessionId} /> : null}
            {view === "metrics" ? <MetricsView key={chosen.sessionId} t={t} sessionId={chosen.sessionId} /> : null}
            {view === "tmux" ? (
              <TmuxView key={chosen.sessionId} t={t} choice={chosen} onOpened={onClose} />
            ) : null}
          </>
        )}
      </div>
    </Modal>
  );
}
