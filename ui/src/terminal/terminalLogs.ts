// Classifying terminal output as errors and warnings, and reading the terminal's buffer as logical
// lines (a row joined with the wrapped rows that continue it). Pure over a small buffer interface,
// shared by the row markers and the log panel.

export type LogSeverity = "error" | "warning";

export const LOG_SCAN_ROWS = 600;
export const LOG_LINE_CHARS = 1200;
export const LOG_VIEW_ROWS = 180;

const ERROR_WORDS = String.raw`\b(?:err(?:or)?s?|fatal|panic(?:ked)?|fail(?:ed|ure|ures)?|traceback|exceptions?)\b|错误|异常|失败`;
const ERROR_TYPES = String.raw`\b[A-Za-z_][A-Za-z_0-9]*(?:Error|Exception)\b`;
const WARNING_WORDS = String.raw`\b(?:warn(?:ing)?s?|deprecated|deprecationwarning)\b|警告`;

const errorWords = new RegExp(ERROR_WORDS, "i");
const errorTypes = new RegExp(ERROR_TYPES);
const errorTypeExact = new RegExp(`^${ERROR_TYPES}$`);
const warningWords = new RegExp(WARNING_WORDS, "i");

export function logSeverity(line: string): LogSeverity | null {
  if (errorWords.test(line) || errorTypes.test(line)) return "error";
  if (warningWords.test(line)) return "warning";
  return null;
}

export interface LogSegment {
  text: string;
  severity: LogSeverity | null;
}

/** The line cut into plain text and matched words, in order. */
export function splitLogSegments(line: string): LogSegment[] {
  const pattern = new RegExp(`(${ERROR_WORDS})|(${ERROR_TYPES})|(${WARNING_WORDS})`, "gi");
  const segments: LogSegment[] = [];
  let plainStart = 0;
  for (let match = pattern.exec(line); match !== null; match = pattern.exec(line)) {
    if (match[0] === "") {
      pattern.lastIndex += 1;
      continue;
    }
    // The type-name group matched without regard to case; only a real type name counts.
    if (match[2] !== undefined && !errorTypeExact.test(match[0])) continue;
    if (match.index > plainStart) segments.push({ text: line.slice(plainStart, match.index), severity: null });
    segments.push({ text: match[0], severity: match[3] !== undefined ? "warning" : "error" });
    plainStart = match.index + match[0].length;
  }
  if (plainStart < line.length) segments.push({ text: line.slice(plainStart), severity: null });
  return segments;
}

export interface LogLine {
  readonly isWrapped: boolean;
  translateToString(trimRight?: boolean, startColumn?: number, endColumn?: number): string;
}

export interface LogBuffer {
  readonly length: number;
  getLine(index: number): LogLine | undefined;
}

/** The logical line starting at `row` (at most 1,200 characters, trailing blanks removed) and the row after it. */
export function readLogicalLine(buffer: LogBuffer, row: number, columns: number): { text: string; next: number } {
  let text = "";
  let index = row;
  while (index < buffer.length) {
    const line = buffer.getLine(index);
    if (!line) break;
    const continues = buffer.getLine(index + 1)?.isWrapped === true;
    if (text.length < LOG_LINE_CHARS) {
      const end = Math.min(columns, LOG_LINE_CHARS - text.length);
      text += line.translateToString(!continues, 0, end);
    }
    index += 1;
    if (!continues) break;
  }
  return { text: text.trimEnd(), next: Math.max(index, row + 1) };
}

export interface LogRow {
  row: number;
  text: string;
  severity: LogSeverity | null;
}

/** The non-empty logical lines among the newest 600 rows, oldest first. */
export function collectLogRows(buffer: LogBuffer, columns: number): LogRow[] {
  const rows: LogRow[] = [];
  for (let row = Math.max(0, buffer.length - LOG_SCAN_ROWS); row < buffer.length; ) {
    const { text, next } = readLogicalLine(buffer, row, columns);
    if (text !== "") rows.push({ row, text, severity: logSeverity(text) });
    row = next;
  }
  return rows;
}

export type LogLevel = "all" | LogSeverity;

/** The rows the panel lists: level and search filter, newest first, at most 180; and how many matched. */
export function shownLogRows(rows: readonly LogRow[], level: LogLevel, search: string): { shown: LogRow[]; matches: number } {
  const needle = search.trim().toLowerCase();
  const matching = rows.filter(
    (row) =>
      (level === "all" || row.severity === level) && (needle === "" || row.text.toLowerCase().includes(needle)),
  );
  return { shown: matching.slice(-LOG_VIEW_ROWS).reverse(), matches: matching.length };
}

export interface LocatableTerminal {
  readonly cols: number;
  readonly buffer: { readonly active: LogBuffer & { readonly type: string }; readonly normal: LogBuffer };
  scrollToLine(line: number): void;
}

/** Scrolls a row to the top when it still holds the same line; false when it moved or left the history. */
export function locateLogRow(terminal: LocatableTerminal, row: LogRow): boolean {
  const buffer = terminal.buffer.active;
  if (buffer.type !== "normal" || row.row >= buffer.length) return false;
  if (readLogicalLine(buffer, row.row, terminal.cols).text !== row.text) return false;
  terminal.scrollToLine(row.row);
  return true;
}
