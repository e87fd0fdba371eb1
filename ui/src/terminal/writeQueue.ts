// A pane's keyboard write queue. Input goes out in order, one request at a time: while a request
// is in flight, further chunks for the same target are collected and sent together as one request
// when it completes, so a fast typist or a large paste costs one bridge call per round trip. A
// chunk for another target closes the collected batch and starts a new one behind it, keeping the
// order in which the user typed. A batch whose session is no longer the pane's live session when
// its turn comes is dropped.

/** Where input goes: the pane's own session, or broadcast to a list of sessions led by it. */
export interface WriteTarget {
  sessionId: string;
  /** Set for broadcast input: the distinct sessions, the pane's own first. */
  broadcastIds?: readonly string[];
}

export interface WriteSender {
  write(sessionId: string, bytes: Uint8Array): Promise<unknown>;
  broadcast(sessionIds: readonly string[], bytes: Uint8Array): Promise<unknown>;
}

interface Waiter {
  resolve(sent: boolean): void;
  reject(error: unknown): void;
}

interface Batch {
  key: string;
  target: WriteTarget;
  chunks: Uint8Array[];
  waiters: Waiter[];
}

export function targetKey(target: WriteTarget): string {
  return target.broadcastIds ? `broadcast\u0000${target.broadcastIds.join("\u0000")}` : `session\u0000${target.sessionId}`;
}

function concat(chunks: readonly Uint8Array[]): Uint8Array {
  if (chunks.length === 1) return chunks[0]!;
  const total = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  return bytes;
}

export class PaneWriteQueue {
  private readonly batches: Batch[] = [];
  private sending = false;

  /**
   * @param sender the backend writes
   * @param isLive whether a session is still the pane's live session
   */
  constructor(
    private readonly sender: WriteSender,
    private readonly isLive: (sessionId: string) => boolean,
  ) {}

  /**
   * Queues bytes for a target. Resolves true once the request carrying them succeeded, false when
   * their batch was dropped; rejects with the request's failure.
   */
  write(target: WriteTarget, bytes: Uint8Array): Promise<boolean> {
    return new Promise<boolean>((resolve, reject) => {
      const key = targetKey(target);
      const last = this.batches[this.batches.length - 1];
      if (last && last.key === key) {
        last.chunks.push(bytes);
        last.waiters.push({ resolve, reject });
      } else {
        this.batches.push({ key, target, chunks: [bytes], waiters: [{ resolve, reject }] });
      }
      void this.pump();
    });
  }

  /** True while a request is in flight. */
  get busy(): boolean {
    return this.sending;
  }

  private async pump(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      for (let batch = this.batches.shift(); batch; batch = this.batches.shift()) {
        if (!this.isLive(batch.target.sessionId)) {
          for (const waiter of batch.waiters) waiter.resolve(false);
          continue;
        }
        const bytes = concat(batch.chunks);
        try {
          if (batch.target.broadcastIds) await this.sender.broadcast(batch.target.broadcastIds, bytes);
          else await this.sender.write(batch.target.sessionId, bytes);
          for (const waiter of batch.waiters) waiter.resolve(true);
        } catch (error) {
          for (const waiter of batch.waiters) waiter.reject(error);
        }
      }
    } finally {
      this.sending = false;
    }
  }
}
