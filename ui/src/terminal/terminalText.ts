// Text the pane writes into its terminal or shows in its header and route panel.

import type { LocaleDictionary } from "../i18n/dictionary";

const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f]/g;

/** Control characters become spaces, so outside text cannot steer the terminal. */
export function withoutControls(text: string): string {
  return text.replace(CONTROL_CHARACTERS, " ");
}

const ESC = "\u001b";

/** A failed connect, in red on a new line. */
export function connectErrorLine(prefix: string, text: string): string {
  return `\r\n${ESC}[31m${withoutControls(prefix + text)}${ESC}[0m`;
}

/** The end of a session, in grey brackets on a new line. */
export function sessionEndLine(text: string): string {
  return `\r\n${ESC}[90m[${withoutControls(text)}]${ESC}[0m`;
}

/**
 * Before reconnecting a dropped session: save the cursor, leave the alternate screen and reset
 * the modes a full-screen program may have left behind.
 */
export const RECONNECT_RESET = `${ESC}7${ESC}[?1049l${ESC}[!p`;

export interface BufferLineLike {
  translateToString(trimRight?: boolean): string;
}

export interface BufferLike {
  readonly length: number;
  getLine(index: number): BufferLineLike | undefined;
}

export const PANE_TEXT_ROWS = 45;
export const PANE_TEXT_LINES = 40;

/** The last 40 non-blank lines among the last 45 rows, trailing blanks removed. */
export function recentPaneText(buffer: BufferLike): string {
  const lines: string[] = [];
  for (let row = Math.max(0, buffer.length - PANE_TEXT_ROWS); row < buffer.length; row += 1) {
    const text = (buffer.getLine(row)?.translateToString(true) ?? "").replace(/\s+$/, "");
    if (text.trim() !== "") lines.push(text);
  }
  return lines.slice(-PANE_TEXT_LINES).join("\n");
}

export interface RouteRecord {
  stage: string;
  host: string;
  port: number;
  hop: number;
  total: number;
}

export type RouteStage = keyof LocaleDictionary["route"]["stages"];

/** A stage's text; an unknown stage shows as sent. */
export function stageText(t: LocaleDictionary, stage: string): string {
  const stages = t.route.stages as Record<string, string>;
  return Object.hasOwn(stages, stage) ? stages[stage]! : stage;
}

/** "Hop n of m · stage" of a route record. */
export function routeProgressText(t: LocaleDictionary, record: RouteRecord): string {
  return `${t.route.hop(record.hop, record.total)} · ${stageText(t, record.stage)}`;
}

/** host:port, with an IPv6 host in square brackets. */
export function routeEndpoint(host: string, port: number): string {
  const shown = host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
  return `${shown}:${port}`;
}

export interface RouteGroup {
  hop: number;
  total: number;
  endpoint: string;
  /** Indexes into the record list, in arrival order. */
  records: number[];
}

/** The records grouped by hop, in order of each hop's first appearance. */
export function groupRouteRecords(records: readonly RouteRecord[]): RouteGroup[] {
  const groups: RouteGroup[] = [];
  records.forEach((record, index) => {
    let group = groups.find((entry) => entry.hop === record.hop);
    if (!group) {
      group = { hop: record.hop, total: record.total, endpoint: routeEndpoint(record.host, record.port), records: [] };
      groups.push(group);
    }
    group.records.push(index);
  });
  return groups;
}

/** A split tooltip: the dictionary text up to " (", then the platform's shortcut in parentheses. */
export function splitTooltip(text: string, shortcut: string): string {
  const cut = text.indexOf(" (");
  return `${cut === -1 ? text : text.slice(0, cut)} (${shortcut})`;
}
