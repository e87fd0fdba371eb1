// Channels: streams of records from one backend command (session output, transfer progress).
// The shell numbers the records of each channel from 0; they may reach the page out of order or
// twice, so each channel hands them to its callback strictly by sequence number, holding back a
// record until all its predecessors have been handed over and dropping any it has seen before.

export type ChannelHandler<T> = (message: T) => void;

interface ChannelEntry {
  channel: Channel<unknown>;
  nextSeq: number;
  held: Map<number, unknown>;
}

// Ids are unique for the lifetime of the page; the shell keys its senders by them.
let nextChannelId = 1;
const openChannels = new Map<number, ChannelEntry>();

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ChannelHandler<T>;

  constructor(onmessage?: ChannelHandler<T>) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    openChannels.set(this.id, {
      channel: this as Channel<unknown>,
      nextSeq: 0,
      held: new Map(),
    });
  }

  /** Stops delivery to this channel; later records for it are dropped. */
  close(): void {
    openChannels.delete(this.id);
  }

  /** How the channel travels as a command argument: the shell turns this into a sender. */
  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

function handOver(entry: ChannelEntry, message: unknown): void {
  try {
    entry.channel.onmessage(message);
  } catch (error) {
    console.error(`Channel ${entry.channel.id} handler failed`, error);
  }
}

/** Routes one record to its channel in sequence order. Unknown or closed channels drop it. */
export function deliverChannelRecord(id: number, seq: number, message: unknown): void {
  const entry = openChannels.get(id);
  if (!entry || seq < entry.nextSeq || entry.held.has(seq)) return;
  if (seq > entry.nextSeq) {
    entry.held.set(seq, message);
    return;
  }
  entry.nextSeq += 1;
  handOver(entry, message);
  // The handler may have closed the channel; stop releasing held records once it is gone.
  while (openChannels.get(id) === entry && entry.held.has(entry.nextSeq)) {
    const next = entry.held.get(entry.nextSeq);
    entry.held.delete(entry.nextSeq);
    entry.nextSeq += 1;
    handOver(entry, next);
  }
}
