// How the panes' output reaches xterm: in batches that follow xterm's own flow control, shared
// fairly between the panes of the page. Bytes queue here and go to a pane's terminal a batch at a
// time, each batch written with a callback; while xterm has a batch of a pane in hand, the rest of
// that pane waits here (counted in the page's backlog, which holds the bridge back when the page
// falls behind). A hidden pane writes nothing: its output is held until it is shown, so it never
// draws or parses for a screen nobody sees, up to a bound past which it parses anyway rather than
// hold memory without limit.
//
// One thread parses for every pane, and xterm parses a write whole before anything else can run. A
// pane alone on the page goes at full speed: large batches, the next one joined to xterm's own
// write loop. While another pane on the page is in use (output or keys lately), every pane's
// batches are small and a pane's turn ends after a few milliseconds; the waiting panes then go in
// turn, those whose output fits in one batch first, and the page's other work (the bridge's
// answers, frames) runs in between. A pane with nothing in xterm and nothing queued writes what
// arrives at once, so a key's echo never queues behind a neighbour's flood. Within a pane the
// bytes keep their order: one queue, one batch in xterm at a time.
//
// A pane alone goes on from inside xterm's write loop only for ALONE_TURN_MS; then its next batch
// waits for a task of its own, behind what the page has queued meanwhile. xterm's loop goes on
// with zero-delay timers every 12 ms, and the engine ran those ahead of the bridge's messages: a
// key typed after a pause beside a flood fed from xterm's callbacks reached the shell only after
// five such slices, 135 ms of the neighbour's parsing on a busy machine, and its reply and echo
// waited the same way.
//
// From a key until its echo (ECHO_WAIT_MS at most) the other panes write nothing to xterm: each
// write of a flood brings a frame that lays out and paints the flooding pane, and the key's reply
// and echo came only after it.
//
// What a flood costs the page is mostly drawing, not parsing: xterm draws a terminal once in every
// frame after output reached it, and without WebGL every row of a scrolling pane is laid out and
// painted again each time. So while another pane is typed into, every other pane's output waits
// for its one turn in each FLOOD_PERIOD_MS, which lasts up to FLOOD_BURST_MS in writes of
// FLOOD_BATCH_BYTES, and rests until the period ends: a flood draws a few times a second instead
// of in every frame, and the page's thread is mostly free for the pane the user types in. Floods
// with nobody typing share the page at full speed. Resting only delays bytes (by less than a
// period), it never drops or reorders one. A pane counts as typed into for TYPED_MS after its last
// key, not just a second: someone at a prompt pauses for seconds between commands, and a flood
// that went back to full speed in such a pause drew in every frame again, so the first key after
// the pause waited behind those frames where a key typed a moment after the one before did not.

import type { PageBacklog } from "../bridge/pageBacklog";

export interface PumpTerminal {
  write(data: string | Uint8Array, callback?: () => void): void;
}

/**
 * One write to xterm joins queued chunks up to this many bytes while the pane is alone: a pane
 * alone looks at the clock (ALONE_TURN_MS) once per batch, so a batch is a few milliseconds of
 * parsing.
 */
export const WRITE_BATCH_BYTES = 64 << 10;
/** A pane alone goes on from xterm's callbacks this long, then in a task of its own. */
export const ALONE_TURN_MS = 8;
/** The largest write while another pane is in use: xterm parses it in a millisecond or two. */
export const SHARED_BATCH_BYTES = 16 << 10;
/** A pane's turn while another pane is in use ends after this long. */
export const SHARED_TURN_MS = 4;
/** A flooding pane's turn while another pane is typed into: one larger write, so one frame draws it. */
export const FLOOD_BATCH_BYTES = 64 << 10;
/** While another pane is typed into, a pane's output goes in one turn of at most this long... */
export const FLOOD_BURST_MS = 16;
/** ...per period, so that a flood draws about once a period instead of in every frame. */
export const FLOOD_PERIOD_MS = 100;
/**
 * From a key typed into a pane until its next output (the key's echo), at most this long, the other
 * panes write nothing to xterm: what they parse they also draw, and a frame of a flood is what the
 * page's one thread would otherwise do before it takes the key's reply and echo.
 */
export const ECHO_WAIT_MS = 100;
/** A pane counts as in use this long after its last output or key. */
export const IN_USE_MS = 1000;
/**
 * A pane counts as typed into this long after its last key, so that its neighbours' floods stay
 * held back through the pauses of someone typing at a prompt.
 */
export const TYPED_MS = 10_000;
/**
 * A batch goes to xterm in writes of at most this many bytes. xterm parses each write whole and
 * only between writes looks at the clock to give the page back (after 12 ms of parsing): a
 * 256 KiB write of a flood held the page for tens of milliseconds, and a key typed into the pane
 * beside it after a pause (no pane in use, so the flood wrote at full size) waited that long for
 * its event and its echo. In pieces the flood goes as fast, and the page is back within a piece.
 */
export const XTERM_PIECE_BYTES = 16 << 10;
/** A hidden pane holds at most this much output before it starts writing anyway. */
export const HIDDEN_HOLD_BYTES = 8 << 20;

export interface PumpClock {
  now(): number;
  /** Runs `task` as a task of its own, after the work already queued on the page. */
  later(task: () => void): void;
  /** Runs `task` as a task of its own once `ms` milliseconds have passed. */
  after(ms: number, task: () => void): void;
}

function laterByMessage(): (task: () => void) => void {
  // A message port's task is not a timer: no nesting clamp of 4 ms between turns.
  const tasks: (() => void)[] = [];
  let port: MessagePort | null = null;
  return (task) => {
    if (typeof MessageChannel !== "function") {
      setTimeout(task, 0);
      return;
    }
    if (port === null) {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => tasks.shift()?.();
      port = channel.port2;
    }
    tasks.push(task);
    port.postMessage(null);
  };
}

export const realPumpClock: PumpClock = {
  now: () => performance.now(),
  later: laterByMessage(),
  after: (ms, task) => void setTimeout(task, ms),
};

/** A pump's turn of the current period while another pane is typed into: when, and how long. */
interface Burst {
  start: number;
  used: number;
}

/** Decides which pane writes next; one per page, shared by every pane's pump. */
export class OutputScheduler {
  private readonly pumps = new Set<OutputPump>();
  /** Pumps with output that wait for a turn, in arrival order. */
  private readonly waiting: OutputPump[] = [];
  private turnScheduled = false;
  private turnOf: OutputPump | null = null;
  private turnStart = 0;
  private readonly bursts = new Map<OutputPump, Burst>();
  /** When the timer set for the end of a rest fires; none while no timer is set. */
  private wakeAt: number | null = null;
  /** The pump writing alone from xterm's callbacks, and since when. */
  private aloneOf: OutputPump | null = null;
  private aloneStart = 0;

  constructor(readonly clock: PumpClock = realPumpClock) {}

  add(pump: OutputPump): void {
    this.pumps.add(pump);
  }

  remove(pump: OutputPump): void {
    this.pumps.delete(pump);
    const at = this.waiting.indexOf(pump);
    if (at !== -1) this.waiting.splice(at, 1);
    if (this.turnOf === pump) this.endTurn();
    if (this.aloneOf === pump) this.aloneOf = null;
    this.bursts.delete(pump);
  }

  /** Whether a pane other than `pump` is in use, so `pump` must share the thread. */
  shared(pump: OutputPump): boolean {
    const now = this.clock.now();
    for (const other of this.pumps) if (other !== pump && other.inUse(now)) return true;
    return false;
  }

  /**
   * A pump has output it may write. It writes at once when it is alone on the page, or quiet
   * (nothing of it in xterm, nothing queued before this output came); a pump whose batch xterm
   * has just parsed goes on within its turn; otherwise it waits for a turn.
   */
  ready(pump: OutputPump, quiet: boolean): void {
    const now = this.clock.now();
    if (this.echoWait(pump, now) > now) {
      if (this.turnOf === pump) this.closeTurn();
      if (this.aloneOf === pump) this.aloneOf = null;
      if (!this.waiting.includes(pump)) this.waiting.push(pump);
      this.wakeAfterRest(now);
      return;
    }
    if (this.waiting.length === 0 && !this.shared(pump)) {
      if (this.aloneOf !== pump) {
        this.aloneOf = pump;
        this.aloneStart = now;
      } else if (now - this.aloneStart >= ALONE_TURN_MS) {
        // What the page queued meanwhile goes first.
        this.aloneOf = null;
        if (this.turnOf === pump) this.closeTurn();
        this.waiting.push(pump);
        if (this.turnOf === null) this.scheduleTurn();
        return;
      }
      pump.writeBatch(WRITE_BATCH_BYTES);
      return;
    }
    if (this.aloneOf === pump) this.aloneOf = null;
    // A quiet pane's output goes at once (an echo, a prompt); while another pane is typed into,
    // every output of this one takes turns, whose parsing counts against its burst.
    if (quiet && this.turnOf !== pump && !this.typedElsewhere(pump, now)) {
      pump.writeBatch(SHARED_BATCH_BYTES);
      return;
    }
    if (this.turnOf === pump) {
      const typedElsewhere = this.typedElsewhere(pump, now);
      if (this.waiting.length === 0 && now - this.turnStart < (typedElsewhere ? FLOOD_BURST_MS : SHARED_TURN_MS)) {
        pump.writeBatch(typedElsewhere ? FLOOD_BATCH_BYTES : SHARED_BATCH_BYTES);
        return;
      }
      this.closeTurn();
    }
    if (!this.waiting.includes(pump)) this.waiting.push(pump);
    if (this.turnOf === null) this.scheduleTurn();
  }

  /** xterm has parsed a batch of `pump`: it goes on, or its turn ends. */
  written(pump: OutputPump): void {
    if (pump.canWrite()) {
      this.ready(pump, false);
      return;
    }
    if (this.aloneOf === pump) this.aloneOf = null;
    if (this.turnOf === pump) this.endTurn();
  }

  private endTurn(): void {
    this.closeTurn();
    if (this.waiting.length > 0) this.scheduleTurn();
  }

  /** Ends the current turn, counting its time against its pump's burst. */
  private closeTurn(): void {
    const pump = this.turnOf;
    this.turnOf = null;
    if (pump === null) return;
    const burst = this.bursts.get(pump);
    if (burst) burst.used += this.clock.now() - this.turnStart;
  }

  /** Whether a pane other than `pump` was typed into lately. */
  private typedElsewhere(pump: OutputPump, now: number): boolean {
    for (const other of this.pumps) if (other !== pump && other.typedInto(now)) return true;
    return false;
  }

  /** A pane typed into has had output since its key: the panes held for its echo go on. */
  echoed(): void {
    if (this.waiting.length > 0 && this.turnOf === null) this.scheduleTurn();
  }

  /** Until when `pump` holds its output for the echo of a key typed into another pane. */
  private echoWait(pump: OutputPump, now: number): number {
    let until = Number.NEGATIVE_INFINITY;
    for (const other of this.pumps) if (other !== pump) until = Math.max(until, other.echoDue(now));
    return until;
  }

  /** When `pump` may write again: after its rest, and after the echo it holds for. */
  private freeAt(pump: OutputPump, now: number): number {
    const burst = this.bursts.get(pump);
    const rest = burst !== undefined && this.resting(pump, now) ? burst.start + FLOOD_PERIOD_MS : now;
    return Math.max(rest, this.echoWait(pump, now));
  }

  /** Whether `pump` has had its turn of the current period while another pane is typed into. */
  private resting(pump: OutputPump, now: number): boolean {
    const burst = this.bursts.get(pump);
    return burst !== undefined && burst.used > 0 && now - burst.start < FLOOD_PERIOD_MS && this.typedElsewhere(pump, now);
  }

  /** A turn while another pane is typed into is the pump's one turn of the period. */
  private startBurst(pump: OutputPump, now: number): void {
    const burst = this.bursts.get(pump);
    if (burst === undefined || now - burst.start >= FLOOD_PERIOD_MS) this.bursts.set(pump, { start: now, used: 0 });
  }

  /** Takes a turn again once the first of the resting pumps may go on. */
  private wakeAfterRest(now: number): void {
    let at = Number.POSITIVE_INFINITY;
    for (const pump of this.waiting) at = Math.min(at, this.freeAt(pump, now));
    if (this.wakeAt !== null && this.wakeAt <= at) return;
    this.wakeAt = at;
    this.clock.after(at - now, () => {
      if (this.wakeAt !== at) return;
      this.wakeAt = null;
      if (this.turnOf === null) this.takeTurn();
    });
  }

  private scheduleTurn(): void {
    if (this.turnScheduled) return;
    this.turnScheduled = true;
    this.clock.later(() => {
      this.turnScheduled = false;
      if (this.turnOf === null) this.takeTurn();
    });
  }

  // One turn at a time: the next is given when this one ends, so whatever the page has to do
  // meanwhile waits for one turn at most, however many panes flood.
  private takeTurn(): void {
    for (;;) {
      const now = this.clock.now();
      // Output that fits in one batch goes first (an echo, a prompt), then the rest in turn, but
      // not those resting after their burst.
      const ready = (pump: OutputPump) => this.freeAt(pump, now) <= now;
      let at = this.waiting.findIndex((pump) => pump.held <= SHARED_BATCH_BYTES && ready(pump));
      if (at === -1) at = this.waiting.findIndex(ready);
      if (at === -1) {
        if (this.waiting.length > 0) this.wakeAfterRest(now);
        return;
      }
      const [pump] = this.waiting.splice(at, 1);
      if (!pump!.canWrite()) continue;
      this.turnOf = pump!;
      this.turnStart = now;
      const typedElsewhere = this.typedElsewhere(pump!, now);
      if (typedElsewhere) this.startBurst(pump!, now);
      if (this.waiting.length === 0 && !this.shared(pump!)) {
        this.aloneOf = pump!;
        this.aloneStart = now;
        pump!.writeBatch(WRITE_BATCH_BYTES);
      } else pump!.writeBatch(typedElsewhere ? FLOOD_BATCH_BYTES : SHARED_BATCH_BYTES);
      return;
    }
  }
}

export class OutputPump {
  private readonly queue: (string | Uint8Array)[] = [];
  private queued = 0;
  private inXterm = 0;
  private visible = true;
  private disposed = false;
  private lastUse = Number.NEGATIVE_INFINITY;
  private lastKey = Number.NEGATIVE_INFINITY;
  /** A key was typed and no output has come since. */
  private awaitingEcho = false;

  constructor(
    private readonly terminal: PumpTerminal,
    private readonly backlog: PageBacklog,
    private readonly scheduler: OutputScheduler,
  ) {
    scheduler.add(this);
  }

  /** Bytes (or the pane's own text) to show, in order. */
  push(data: string | Uint8Array): void {
    if (this.disposed || data.length === 0) return;
    const quiet = this.queued === 0;
    const echoed = this.awaitingEcho;
    this.awaitingEcho = false;
    this.queue.push(data);
    this.queued += data.length;
    if (this.visible) {
      this.backlog.add(data.length);
      this.lastUse = this.scheduler.clock.now();
    }
    this.pump(quiet);
    if (echoed) this.scheduler.echoed();
  }

  /** A key typed into the pane: its echo is on its way, so its neighbours share the thread. */
  typed(): void {
    if (this.disposed) return;
    this.lastUse = this.scheduler.clock.now();
    this.lastKey = this.lastUse;
    this.awaitingEcho = true;
  }

  /** Until when the other panes hold their output for the echo of a key typed here. */
  echoDue(now: number): number {
    const due = this.lastKey + ECHO_WAIT_MS;
    return this.awaitingEcho && !this.disposed && this.visible && now < due ? due : Number.NEGATIVE_INFINITY;
  }

  /** Hidden: hold output. Shown: write what was held. */
  setVisible(visible: boolean): void {
    if (this.disposed || visible === this.visible) return;
    this.visible = visible;
    // Held output counts as the page's work only while the pane is on screen.
    if (visible) this.backlog.add(this.queued);
    else this.backlog.done(this.queued);
    this.pump(false);
  }

  /** Bytes waiting here, not yet handed to xterm. */
  get held(): number {
    return this.queued;
  }

  /** Whether this pane's output is being parsed, or it was shown output or typed at lately. */
  inUse(now: number): boolean {
    return !this.disposed && (this.inXterm > 0 || (this.visible && now - this.lastUse < IN_USE_MS) || this.typedInto(now));
  }

  /** Whether this pane is on screen and was typed into lately. */
  typedInto(now: number): boolean {
    return !this.disposed && this.visible && now - this.lastKey < TYPED_MS;
  }

  /** Whether a batch may go to xterm now. */
  canWrite(): boolean {
    return (
      !this.disposed && this.queue.length > 0 && this.inXterm === 0 && (this.visible || this.queued > HIDDEN_HOLD_BYTES)
    );
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.scheduler.remove(this);
    if (this.visible) this.backlog.done(this.queued + this.inXterm);
    else this.backlog.done(this.inXterm);
    this.queue.length = 0;
    this.queued = 0;
    this.inXterm = 0;
  }

  private pump(quiet: boolean): void {
    if (this.canWrite()) this.scheduler.ready(this, quiet);
  }

  /** Hands xterm one batch of at most `limit` bytes (text stays a write of its own). */
  writeBatch(limit: number): void {
    if (!this.canWrite()) return;
    const batch = this.takeBatch(limit);
    const counted = this.visible;
    this.queued -= batch.length;
    this.inXterm += batch.length;
    if (!counted) this.backlog.add(batch.length);
    // xterm calls back from inside its own write loop: a batch written from there joins the loop
    // without a gap.
    const written = () => {
      if (this.disposed) return;
      this.inXterm -= batch.length;
      this.backlog.done(batch.length);
      this.scheduler.written(this);
    };
    if (typeof batch === "string") {
      this.terminal.write(batch, written);
      return;
    }
    // Views of the batch, no copies; the batch counts as written once its last piece is parsed.
    for (let at = 0; at < batch.length; at += XTERM_PIECE_BYTES) {
      const end = Math.min(batch.length, at + XTERM_PIECE_BYTES);
      this.terminal.write(batch.subarray(at, end), end === batch.length ? written : undefined);
    }
  }

  // Consecutive byte chunks are joined up to the limit; a longer chunk is cut at it (a view, no copy).
  private takeBatch(limit: number): string | Uint8Array {
    const first = this.queue[0]!;
    if (typeof first === "string") return this.queue.shift()!;
    if (first.length >= limit) {
      if (first.length === limit) return this.queue.shift() as Uint8Array;
      this.queue[0] = first.subarray(limit);
      return first.subarray(0, limit);
    }
    this.queue.shift();
    let total = first.length;
    let count = 0;
    for (const next of this.queue) {
      if (typeof next === "string" || total + next.length > limit) break;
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

/** The page's one scheduler, shared by every terminal pane. */
export const pageOutput = new OutputScheduler();
