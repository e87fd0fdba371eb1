// Session recording in asciicast version 2 (output only) and the buffer export, as plain text
// ready for saving, plus the file names both are offered under.

export interface RecordingClock {
  /** Monotonic milliseconds, for event times. */
  monotonic(): number;
  /** Wall-clock milliseconds since the epoch, for the header. */
  wall(): number;
}

export type AsciicastEvent = [number, "o", string];

/**
 * A recording keeps at most this much output (characters, about twice as many bytes in the
 * page): a flood recorded for long would otherwise hold all of it until the recording stops. What
 * comes after is not recorded; the file then ends at the bound.
 */
export const RECORDING_MAX_CHARS = 32 << 20;

/** Rounds seconds to 4 decimals. */
function seconds4(ms: number): number {
  return Math.round(ms * 10) / 10000;
}

export class Recorder {
  private events: AsciicastEvent[] = [];
  private chars = 0;
  private startMono = 0;
  private startWall = 0;
  private decoder = new TextDecoder("utf-8");

  constructor(
    private readonly clock: RecordingClock,
    private readonly maxChars = RECORDING_MAX_CHARS,
  ) {}

  start(): void {
    this.events = [];
    this.chars = 0;
    this.startMono = this.clock.monotonic();
    this.startWall = this.clock.wall();
    this.decoder = new TextDecoder("utf-8");
  }

  /** One "data" record's bytes; a character split across records is completed by the next one. */
  output(bytes: Uint8Array): void {
    if (this.chars >= this.maxChars) return;
    let text = this.decoder.decode(bytes, { stream: true });
    if (text === "") return;
    if (this.chars + text.length > this.maxChars) {
      // Cut between characters, never inside a surrogate pair.
      let cut = this.maxChars - this.chars;
      const last = text.charCodeAt(cut - 1);
      if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
      text = text.slice(0, cut);
      // Nothing after a cut: the recording ends here, without a gap.
      this.chars = this.maxChars;
    } else this.chars += text.length;
    if (text === "") return;
    this.events.push([seconds4(this.clock.monotonic() - this.startMono), "o", text]);
  }


  /** The whole file; the event list is cleared. */
  finish(size: { cols: number; rows: number }, title: string): string {
    const header = {
      version: 2,
      width: size.cols || 80,
      height: size.rows || 24,
      timestamp: Math.floor(this.startWall / 1000),
      title,
    };
    const lines = [JSON.stringify(header), ...this.events.map((event) => JSON.stringify(event))];
    this.events = [];
    this.chars = 0;
    return `${lines.join("\n")}\n`;
  }
}

export interface ExportLine {
  translateToString(trimRight?: boolean): string;
}

/** Every row of the buffer, trailing blanks removed, trailing empty lines dropped, one final "\n". */
export function bufferExportText(buffer: { readonly length: number; getLine(index: number): ExportLine | undefined }): string {
  const lines: string[] = [];
  for (let row = 0; row < buffer.length; row += 1) lines.push((buffer.getLine(row)?.translateToString(true) ?? "").trimEnd());
  return `${lines.join("\n").replace(/\n+$/, "")}\n`;
}

const two = (value: number) => String(value).padStart(2, "0");

/** The pane title made safe for a file name, then "-" and the UTC time. */
export function exportFileName(title: string, now: Date): string {
  const safe = title.replace(/[^A-Za-z0-9_.-]+/g, "_");
  // A title of punctuation alone names nothing.
  const base = /[A-Za-z0-9]/.test(safe) ? safe : "session";
  const stamp = [
    now.getUTCFullYear(),
    two(now.getUTCMonth() + 1),
    two(now.getUTCDate()),
    two(now.getUTCHours()),
    two(now.getUTCMinutes()),
    two(now.getUTCSeconds()),
  ].join("-");
  return `${base}-${stamp}`;
}
