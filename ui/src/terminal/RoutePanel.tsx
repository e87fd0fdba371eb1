// The pane's connection route: the hops of the SSH route with the stages each went through, the
// last one highlighted (in red after a failure).

import { useEffect, useRef } from "react";
import type { SessionState } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { KEEP_FOCUS_ATTRIBUTE } from "./paneView";
import { groupRouteRecords, routeProgressText, stageText, type RouteRecord } from "./terminalText";

export interface RoutePanelProps {
  records: readonly RouteRecord[];
  state: SessionState;
  statusText: string;
  hasChallenge: boolean;
  onClose(): void;
}

export function RoutePanel({ records, state, statusText, hasChallenge, onClose }: RoutePanelProps) {
  const t = useDictionary();
  const panelRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    panelRef.current?.focus();
  }, []);

  const last = records[records.length - 1];
  let summary: string | null = null;
  if (state === "connecting") summary = last ? routeProgressText(t, last) : t.route.waiting;
  else if ((state === "error" || state === "closed") && !hasChallenge) summary = statusText;

  return (
    <div
      ref={panelRef}
      role="region"
      aria-label={t.route.title}
      tabIndex={-1}
      className="kx-route-panel"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          onClose();
        }
      }}
      {...{ [KEEP_FOCUS_ATTRIBUTE]: "" }}
      data-testid="route-panel"
    >
      <h3 className="text-[12px] font-semibold">{t.route.title}</h3>
      {summary ? (
        <p className="text-[11.5px] text-kx-text-2" data-testid="route-summary">
          {summary}
        </p>
      ) : null}
      {groupRouteRecords(records).map((group) => (
        <div key={group.hop} className="flex flex-col gap-1" data-testid="route-hop">
          <div className="flex items-baseline justify-between gap-2 text-[11.5px]">
            <span className="truncate font-mono">{group.endpoint}</span>
            <span className="shrink-0 text-kx-text-3">{t.route.hop(group.hop, group.total)}</span>
          </div>
          <div className="flex flex-wrap gap-1">
            {group.records.map((index) => {
              const isLast = index === records.length - 1;
              return (
                <span
                  key={index}
                  className={`kx-route-chip${isLast ? (state === "error" ? " kx-route-chip-error" : " kx-route-chip-last") : ""}`}
                  data-testid="route-chip"
                >
                  {stageText(t, records[index]!.stage)}
                </span>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
}
