// How a pane's output reaches xterm: in batches that follow xterm's own flow control. Bytes queue
// here and go to the terminal a batch at a time, each batch written with a callback; while xterm
// has a batch in hand, the rest waits here (counted in the page's backlog, which holds the bridge
// back when the page falls behind). A hidden pane writes nothing: its output is held until it is
// shown, so it never draws or parses for a screen nobody sees, up to a bound past which it parses
// anyway rather than hold memory without limit.

import type { PageBacklog } from "../bridge/pageBacklog";

export interface PumpTerminal {
  write(data: string | Uint8Array, callback: () => void): void;
}

/** One write to xterm joins queued chunks up to this many bytes. */
export const WRITE_BATCH_BYTES = 256 << 10;
/** A hidden pane holds at most this much output before it starts writing anyway. */
export const HIDDEN_HOLD_BYTES = 8 << 20;

export class OutputPump {
  private readonly queue: (string | Uint8Array)[] = [];
  private queued = 0;
  private inXterm = 0;
  private visible = true;
  private disposed = false;

  constructor(
    private readonly terminal: PumpTerminal,
    private readonly backlog: PageBacklog,
  ) {}

  /** Bytes (or the pane's own text) to show, in order. */
  push(data: string | Uint8Array): void {
    if (this.disposed || data.length === 0) return;
    this.queue.push(data);
    this.queued += data.length;
    if (this.visible) this.backlog.add(data.length);
    this.pump();
  }

  /** Hidden: hold output. Shown: write what was held. */
  setVisible(visible: boolean): void {
    if (this.disposed || visible === this.visible) return;
    this.visible = visible;
    // Held output counts as the page's work only while the pane is on screen.
    if (visible) this.backlog.add(this.queued);
    else this.backlog.done(this.queued);
    this.pump();
  }

  /** Bytes waiting here, not yet handed to xterm. */
  get held(): number {
    return this.queued;
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.visible) this.backlog.done(this.queued + this.inXterm);
    else this.backlog.done(this.inXterm);
    this.queue.length = 0;
    this.queued = 0;
    this.inXterm = 0;
  }

  private pump(): void {
    // One write in xterm at a time: it calls back from inside its own write loop, so the next batch
    // joins that loop without a gap, and everything that arrived meanwhile goes as one write.
    while (!this.disposed && this.queue.length > 0 && this.inXterm === 0) {
      if (!this.visible && this.queued <= HIDDEN_HOLD_BYTES) return;
      const batch = this.takeBatch();
      const counted = this.visible;
      this.queued -= batch.length;
      this.inXterm += batch.length;
      if (!counted) this.backlog.add(batch.length);
      this.terminal.write(batch, () => {
        if (this.disposed) return;
        this.inXterm -= batch.length;
        this.backlog.done(batch.length);
        this.pump();
      });
    }
  }

  // Text stays a write of its own; consecutive byte chunks are joined up to the batch size.
  private takeBatch(): string | Uint8Array {
    const first = this.queue.shift()!;
    if (typeof first === "string" || first.length >= WRITE_BATCH_BYTES) return first;
    let total = first.length;
    let count = 0;
    for (const next of this.queue) {
      if (typeof next === "string" || total + next.length > WRITE_BATCH_BYTES) break;
      total += next.length;
      count += 1;
    }
    if (count === 0) return first;
    const joined = new Uint8Array(total);
    joined.set(first, 0);
    let offset = first.length;
    for (const chunk of this.queue.splice(0, count) as Uint8Array[]) {
      joined.set(chunk, offset);
      offset += chunk.length;
    }
    return joined;
  }
}
