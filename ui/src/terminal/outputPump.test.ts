import { describe, expect, it } from "vitest";
import { PageBacklog } from "../bridge/pageBacklog";
import {
  ALONE_TURN_MS,
  ECHO_WAIT_MS,
  FLOOD_BATCH_BYTES,
  FLOOD_BURST_MS,
  FLOOD_PERIOD_MS,
  HIDDEN_HOLD_BYTES,
  IN_USE_MS,
  OutputPump,
  OutputScheduler,
  type PumpTerminal,
  SHARED_BATCH_BYTES,
  TYPED_MS,
  WRITE_BATCH_BYTES,
  XTERM_PIECE_BYTES,
} from "./outputPump";

// A terminal that parses only when told to, like xterm calling back after its own write loop. Its
// `writes` are the pump's batches: the pieces of a batch joined up to the one that calls back.
function fakeTerminal() {
  const writes: { data: string | Uint8Array; callback?: () => void }[] = [];
  const pieces: Uint8Array[] = [];
  let done = 0;
  return {
    writes,
    pieceSizes: [] as number[],
    write(data: string | Uint8Array, callback?: () => void) {
      this.pieceSizes.push(data.length);
      if (typeof data !== "string") pieces.push(data);
      if (callback === undefined) return;
      writes.push({ data: typeof data === "string" ? data : joined(pieces.splice(0)), callback });
    },
    /** Calls back every write handed over so far. */
    parseAll() {
      while (done < writes.length) writes[done++]!.callback?.();
    },
    text() {
      return writes.map((w) => (typeof w.data === "string" ? w.data : new TextDecoder().decode(w.data))).join("");
    },
  };
}

const bytes = (text: string) => new TextEncoder().encode(text);

// The page's clock, task queue and timers, moved by hand. With no task queued, the next timer
// moves the clock to its time and runs.
function fakeClock() {
  const tasks: (() => void)[] = [];
  const timers: { at: number; task: () => void }[] = [];
  const clock = {
    time: 0,
    now: () => clock.time,
    later: (task: () => void) => void tasks.push(task),
    after: (ms: number, task: () => void) => {
      timers.push({ at: clock.time + ms, task });
      timers.sort((a, b) => a.at - b.at);
    },
    /** Runs the tasks queued so far (not those they queue). */
    runTasks() {
      for (const task of tasks.splice(0)) task();
    },
    runOne() {
      if (timers.length > 0 && (tasks.length === 0 || timers[0]!.at <= clock.time)) {
        const timer = timers.shift()!;
        clock.time = Math.max(clock.time, timer.at);
        timer.task();
      } else tasks.shift()?.();
    },
    pending: () => tasks.length + timers.length,
  };
  return clock;
}

const alone = () => new OutputScheduler(fakeClock());

describe("a pane's output pump", () => {
  it("writes at once when xterm is idle, joins what piles up meanwhile, and keeps text writes in order", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog, alone());
    pump.push(bytes("a"));
    expect(terminal.writes).toHaveLength(1);
    for (let i = 0; i < 2000; i += 1) pump.push(bytes("b".repeat(300)));
    pump.push("[closed]");
    pump.push(bytes("c"));
    // xterm holds one write; the rest waits, to go joined into few writes.
    expect(terminal.writes).toHaveLength(1);
    expect(pump.held).toBe(600_000 + "[closed]".length + 1);
    while (terminal.writes.length < 100 && pump.held > 0) terminal.parseAll();
    terminal.parseAll();
    expect(pump.held).toBe(0);
    expect(terminal.text()).toBe("a" + "b".repeat(600_000) + "[closed]c");
    expect(terminal.writes.length).toBeLessThanOrEqual(Math.ceil(600_000 / WRITE_BATCH_BYTES) + 3);
    expect(terminal.writes.every((w) => w.data.length <= WRITE_BATCH_BYTES)).toBe(true);
    expect(backlog.size).toBe(0);
  });

  it("holds the page's backlog up while xterm is behind and lets it go as xterm catches up", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog(1000, 100);
    const pump = new OutputPump(terminal, backlog, alone());
    pump.push(new Uint8Array(800));
    pump.push(new Uint8Array(800));
    expect(backlog.size).toBe(1600);
    expect(backlog.pressure()).toBeInstanceOf(Promise);
    terminal.parseAll();
    expect(backlog.size).toBe(0);
    expect(backlog.pressure()).toBeUndefined();
  });

  it("takes a quiet pane's output while another floods, up to twice the high mark", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog(1000, 100);
    const page = alone();
    const flooding = new OutputPump(terminal, backlog, page);
    flooding.push(new Uint8Array(1500));
    expect(backlog.pressure()).toBeInstanceOf(Promise);
    expect(backlog.takesLight()).toBe(true);
    // The quiet pane's echo is written at once, beside the flood.
    const quietTerminal = fakeTerminal();
    new OutputPump(quietTerminal, backlog, page).push(bytes("e"));
    expect(quietTerminal.writes).toHaveLength(1);
    flooding.push(new Uint8Array(600));
    expect(backlog.takesLight()).toBe(false);
    terminal.parseAll();
    expect(backlog.takesLight()).toBe(true);
  });

  it("writes nothing while hidden and everything, in order, once shown", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog, alone());
    pump.setVisible(false);
    pump.push(bytes("one "));
    pump.push("two ");
    pump.push(bytes("three"));
    expect(terminal.writes).toHaveLength(0);
    expect(backlog.size).toBe(0);
    pump.setVisible(true);
    terminal.parseAll();
    expect(terminal.text()).toBe("one two three");
    expect(backlog.size).toBe(0);
  });

  it("a hidden pane past its hold bound parses rather than grow without limit", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog, alone());
    pump.setVisible(false);
    const chunk = new Uint8Array(1 << 20);
    for (let i = 0; i < 12; i += 1) {
      pump.push(chunk);
      terminal.parseAll();
    }
    expect(pump.held).toBeLessThanOrEqual(HIDDEN_HOLD_BYTES + chunk.length);
    expect(terminal.writes.length).toBeGreaterThan(0);
    expect(backlog.size).toBe(0);
  });

  it("gives its share of the backlog back when the pane goes away mid-flood", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog, alone());
    for (let i = 0; i < 10; i += 1) pump.push(new Uint8Array(200_000));
    pump.dispose();
    terminal.parseAll();
    pump.push(bytes("late"));
    expect(backlog.size).toBe(0);
  });
});

// The page's one thread, as xterm uses it: a write to a terminal whose write loop is idle schedules
// a task that parses it (at once instead when the user typed into that terminal just before); the
// loop parses everything written meanwhile, even from a write's own callback, until 12 ms have
// passed, then goes on in a task of its own. Parsing costs one millisecond per 16 KiB.
const PARSE_BYTES_PER_MS = 16 << 10;
const XTERM_SLICE_MS = 12;

interface Parsed {
  pane: string;
  bytes: string | Uint8Array;
  at: number;
  task: number;
  /** The last piece of a batch (the write that calls back). */
  last: boolean;
}

/** The batches in `entries`: each the pieces of one pane up to the last piece, as one length. */
function batchSizes(entries: Parsed[]): number[] {
  const sizes: number[] = [];
  let size = 0;
  for (const entry of entries) {
    size += entry.bytes.length;
    if (!entry.last) continue;
    sizes.push(size);
    size = 0;
  }
  return sizes;
}

// The page's engine as traced beside a flood: xterm's zero-delay timers run one after another,
// up to this long, before any other task (a message from the shell, a message port's task).
const ENGINE_TIMER_FIRING_MS = 50;

/**
 * A page of panes on one simulated thread. xterm's write loop starts and goes on with zero-delay
 * timers; with `engineTimers` they run as the web engine runs them, back to back for up to
 * ENGINE_TIMER_FIRING_MS in one task, else each as a task of its own.
 */
function simulatedPage({ engineTimers = false } = {}) {
  const clock = fakeClock();
  const scheduler = new OutputScheduler(clock);
  const backlog = new PageBacklog();
  const parsed: Parsed[] = [];
  const tasks: { start: number; end: number; panes: Set<string> }[] = [];
  let current: (typeof tasks)[number] | null = null;
  const task = (run: () => void) => () => {
    current = { start: clock.time, end: clock.time, panes: new Set() };
    run();
    current.end = clock.time;
    tasks.push(current);
    current = null;
  };
  const scheduled = clock.later;
  clock.later = (run) => scheduled(task(run));
  const dueTimers: (() => void)[] = [];
  let firing = false;
  const fireTimers = () => {
    const start = clock.time;
    firing = true;
    while (dueTimers.length > 0 && clock.time - start < ENGINE_TIMER_FIRING_MS) dueTimers.shift()!();
    firing = false;
    if (dueTimers.length > 0) scheduled(task(fireTimers));
  };
  const zeroTimer = (run: () => void) => {
    if (!engineTimers) {
      scheduled(task(run));
      return;
    }
    dueTimers.push(run);
    if (dueTimers.length === 1 && !firing) scheduled(task(fireTimers));
  };

  function pane(name: string) {
    const buffer: { data: string | Uint8Array; callback?: () => void }[] = [];
    let looping = false;
    let userInput = false;
    const loop = () => {
      looping = true;
      const start = clock.time;
      while (buffer.length > 0) {
        const { data, callback } = buffer.shift()!;
        clock.time += data.length / PARSE_BYTES_PER_MS;
        parsed.push({ pane: name, bytes: data, at: clock.time, task: tasks.length, last: callback !== undefined });
        current?.panes.add(name);
        callback?.();
        if (buffer.length > 0 && clock.time - start >= XTERM_SLICE_MS) {
          zeroTimer(loop);
          break;
        }
      }
      looping = false;
    };
    const terminal: PumpTerminal = {
      write(data, callback) {
        const idle = buffer.length === 0 && !looping;
        buffer.push({ data, callback });
        if (!idle) return;
        if (userInput) {
          userInput = false;
          loop();
        } else zeroTimer(loop);
      },
    };
    const pump = new OutputPump(terminal, backlog, scheduler);
    return {
      name,
      pump,
      /** A key typed into this pane's terminal. */
      type() {
        userInput = true;
        pump.typed();
      },
      /** Output arriving from the bridge, as a task of its own behind what is queued. */
      arrive(data: Uint8Array) {
        scheduled(task(() => pump.push(data)));
      },
      text: () => parsed.filter((entry) => entry.pane === name).map((entry) => entry.bytes),
    };
  }

  return {
    clock,
    backlog,
    parsed,
    tasks,
    pane,
    /** Runs tasks until none is left or the clock passes `until`. */
    run(until = Number.POSITIVE_INFINITY) {
      let guard = 0;
      while (clock.pending() > 0 && clock.time < until) {
        if (++guard > 200000) throw new Error(`stuck at ${clock.time} with ${clock.pending()} tasks`);
        clock.runOne();
      }
    },
  };
}

function joined(chunks: (string | Uint8Array)[]): Uint8Array {
  const parts = chunks.map((chunk) => (typeof chunk === "string" ? bytes(chunk) : chunk));
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/** Where two byte strings first differ, or -1 when they are the same (toEqual is slow on MiBs). */
function firstDifference(got: Uint8Array, want: Uint8Array): number {
  const length = Math.min(got.length, want.length);
  for (let i = 0; i < length; i += 1) if (got[i] !== want[i]) return i;
  return got.length === want.length ? -1 : length;
}

// A flood of `mib` MiB in records of 64 KiB, its bytes numbered so any loss or reordering shows.
function flood(mib: number, seed: number): Uint8Array[] {
  const records: Uint8Array[] = [];
  for (let r = 0; r < mib * 16; r += 1) {
    const record = new Uint8Array(64 << 10);
    for (let i = 0; i < record.length; i += 1) record[i] = (seed + r * 7 + i) & 0xff;
    records.push(record);
  }
  return records;
}

describe("the page's panes sharing one thread", () => {
  it.each([
    { panes: 1, typing: false, what: "one flood alone goes in large batches joined to xterm's loop, a turn at a time" },
    { panes: 1, typing: true, what: "one flood beside a typing pane keeps every task short and the echo prompt" },
    { panes: 3, typing: true, what: "three floods beside a typing pane go in turn and keep the echo prompt" },
    { panes: 3, typing: false, what: "three floods go in turn" },
  ])("$what", ({ panes, typing }) => {
    const page = simulatedPage();
    const floods = Array.from({ length: panes }, (_, index) => ({
      pane: page.pane(`flood${index}`),
      records: flood(2, index * 31),
    }));
    const typist = page.pane("typist");
    if (typing) typist.type();
    for (const { pane, records } of floods) for (const record of records) pane.arrive(record);

    // Keys echoed while the floods run, each arriving behind whatever the page has queued then.
    const echoDelays: number[] = [];
    for (let key = 0; typing && key < 20; key += 1) {
      page.run(page.clock.time + 7);
      const sent = page.clock.time;
      const before = typist.text().length;
      typist.type();
      typist.arrive(bytes(String.fromCharCode(97 + key)));
      while (typist.text().length === before && page.clock.pending() > 0) page.clock.runOne();
      echoDelays.push(page.parsed.filter((entry) => entry.pane === "typist")[before]!.at - sent);
    }
    page.run();

    // Every byte of every pane arrived, in order.
    for (const { pane, records } of floods) expect(firstDifference(joined(pane.text()), joined(records))).toBe(-1);
    expect(new TextDecoder().decode(joined(typist.text()))).toBe("abcdefghijklmnopqrst".slice(0, typing ? 20 : 0));
    expect(page.backlog.size).toBe(0);

    const floodWrites = page.parsed.filter((entry) => entry.pane.startsWith("flood"));
    const longestTask = Math.max(...page.tasks.map((entry) => entry.end - entry.start));
    if (!typing) {
      // With nobody typing no flood rests: the page parses all the while, never idle while output waits.
      const parsing = page.parsed.reduce((sum, entry) => sum + entry.bytes.length, 0) / PARSE_BYTES_PER_MS;
      expect(page.clock.time).toBeCloseTo(parsing, 6);
    }
    if (typing) {
      // A key's echo waits for at most one task already running: a short turn of a flood.
      expect(Math.max(...echoDelays)).toBeLessThanOrEqual(FLOOD_BURST_MS + (FLOOD_BATCH_BYTES + SHARED_BATCH_BYTES) / PARSE_BYTES_PER_MS);
      expect(longestTask).toBeLessThanOrEqual(FLOOD_BURST_MS + FLOOD_BATCH_BYTES / PARSE_BYTES_PER_MS);
      expect(batchSizes(floodWrites).every((size) => size <= FLOOD_BATCH_BYTES)).toBe(true);
    } else if (panes === 1) {
      // Alone, the flood is cut only at the batch size and xterm's own slices.
      // (the first batch takes what had come when xterm was idle, the first record; the last the rest)
      expect(batchSizes(floodWrites).slice(1, -1).every((size) => size === WRITE_BATCH_BYTES)).toBe(true);
      // It goes on from xterm's callbacks for a turn, then the page's other work gets in.
      expect(longestTask).toBeGreaterThanOrEqual(ALONE_TURN_MS);
      expect(longestTask).toBeLessThanOrEqual(ALONE_TURN_MS + WRITE_BATCH_BYTES / PARSE_BYTES_PER_MS);
      // xterm gets each batch in pieces, so its loop gives the page back between them: no task runs
      // longer than its slice and about a millisecond (a whole batch took 16 ms), so a key typed
      // after a pause beside the flood waits no longer than that for its event and its echo.
      expect(floodWrites.every((entry) => entry.bytes.length <= XTERM_PIECE_BYTES)).toBe(true);
      expect(longestTask).toBeLessThanOrEqual(XTERM_SLICE_MS + 1);
    }
    if (panes > 1 && typing) {
      // Beside the typing pane they take their bursts in turn: while all of them have output,
      // every flood parses in every period (after the wait for the echo of the key typed first,
      // which never comes).
      const end = Math.min(...floods.map(({ pane }) => page.parsed.filter((entry) => entry.pane === pane.name).at(-1)!.at));
      for (let from = ECHO_WAIT_MS; from + FLOOD_PERIOD_MS <= end; from += FLOOD_PERIOD_MS / 2) {
        const names = new Set(floodWrites.filter((entry) => entry.at >= from && entry.at < from + FLOOD_PERIOD_MS).map((entry) => entry.pane));
        expect(names.size).toBe(panes);
      }
    } else if (panes > 1) {
      // While all of them have output, no flood parses twice before every other one parsed once.
      const turns = page.tasks.filter((entry) => [...entry.panes].some((name) => name.startsWith("flood")));
      const busy = turns.slice(0, turns.length / 2);
      for (let at = 0; at + panes <= busy.length; at += 1) {
        const names = new Set(busy.slice(at, at + panes).flatMap((entry) => [...entry.panes].filter((n) => n.startsWith("flood"))));
        expect(names.size).toBe(panes);
      }
    }
  });

  it("gives a pane whose output fits in one batch the next turn, ahead of floods that wait", () => {
    const page = simulatedPage();
    const a = page.pane("a");
    const b = page.pane("b");
    const small = page.pane("small");
    for (const record of flood(1, 1)) a.arrive(record);
    for (const record of flood(1, 2)) b.arrive(record);
    page.run(page.clock.time + 20);
    // A prompt's worth of output that comes in two records: the first is written at once, the
    // second waits for a turn, and gets the next one.
    small.arrive(new Uint8Array(SHARED_BATCH_BYTES));
    small.arrive(new Uint8Array(100));
    page.run(page.clock.time + 30);
    const order = page.tasks.filter((entry) => entry.panes.size > 0).map((entry) => [...entry.panes].join("+"));
    const firstSmall = order.indexOf("small");
    expect(firstSmall).not.toBe(-1);
    expect(order[firstSmall + 1]).toBe("small");
    page.run();
    expect(joined(small.text())).toHaveLength(SHARED_BATCH_BYTES + 100);
  });

  it("draws a flood beside a typing pane a few times a second, and keeps every byte of it in order", () => {
    const page = simulatedPage();
    const a = page.pane("a");
    const typist = page.pane("typist");
    typist.type();
    const records = flood(16, 5);
    for (const record of records) a.arrive(record);
    // Keys every 50 ms for a second, each echoed at once.
    const echoDelays: number[] = [];
    for (let key = 0; key < 20; key += 1) {
      page.run(key * 50);
      const sent = page.clock.time;
      const before = typist.text().length;
      typist.type();
      typist.arrive(bytes("k"));
      while (typist.text().length === before) page.clock.runOne();
      echoDelays.push(page.parsed.filter((entry) => entry.pane === "typist")[before]!.at - sent);
    }
    expect(Math.max(...echoDelays)).toBeLessThanOrEqual(FLOOD_BURST_MS + (FLOOD_BATCH_BYTES + SHARED_BATCH_BYTES) / PARSE_BYTES_PER_MS);
    // xterm draws a terminal in each frame after it parsed output for it: count the 16 ms frames
    // of that second in which the flood parsed. A burst spans two frames at most.
    const frames = new Set(page.parsed.filter((entry) => entry.pane === "a" && entry.at < 1000).map((entry) => Math.floor(entry.at / 16)));
    expect(frames.size).toBeGreaterThan(0);
    expect(frames.size).toBeLessThanOrEqual(2 * (1000 / FLOOD_PERIOD_MS + 1));
    // The page was mostly free meanwhile.
    const parsing = page.parsed.filter((entry) => entry.pane === "a" && entry.at < 1000).length * (SHARED_BATCH_BYTES / PARSE_BYTES_PER_MS);
    expect(parsing).toBeLessThanOrEqual((1000 / FLOOD_PERIOD_MS + 1) * (FLOOD_BURST_MS + FLOOD_BATCH_BYTES / PARSE_BYTES_PER_MS));

    // The flood's last line comes while it rests, and follows the rest of it.
    page.run(page.clock.time + 5);
    a.arrive(bytes("END\r\n"));
    page.run();
    expect(firstDifference(joined(a.text()), joined([...records, bytes("END\r\n")]))).toBe(-1);
  });

  it("lets the page's messages in between turns of a flood alone, though the engine fires xterm's timers back to back", () => {
    const page = simulatedPage({ engineTimers: true });
    const a = page.pane("a");
    const typist = page.pane("typist");
    const records = flood(4, 11);
    for (const record of records) a.arrive(record);
    page.run(40);
    // A message from the shell (the reply to a key typed after a pause, its echo) queued at moments
    // all through the flood: it waits for the turn that is running, not for a run of xterm's timers.
    const waits: number[] = [];
    for (let probe = 0; probe < 12; probe += 1) {
      page.run(page.clock.time + 5 + probe);
      const queued = page.clock.time;
      let ran = -1;
      page.clock.later(() => {
        ran = page.clock.time;
      });
      while (ran < 0) page.clock.runOne();
      waits.push(ran - queued);
    }
    // The pane typed into after its pause gets its echo at once, and the flood goes on whole.
    typist.type();
    typist.arrive(bytes("k"));
    page.run();
    expect(new TextDecoder().decode(joined(typist.text()))).toBe("k");
    expect(firstDifference(joined(a.text()), joined(records))).toBe(-1);
    expect(page.backlog.size).toBe(0);
    expect(Math.max(...waits)).toBeLessThanOrEqual(ALONE_TURN_MS + WRITE_BATCH_BYTES / PARSE_BYTES_PER_MS);
  }, 30_000);

  it("holds the other panes' output from a key until its echo, or for a while when none comes", () => {
    const page = simulatedPage();
    const a = page.pane("a");
    const typist = page.pane("typist");
    const records = flood(6, 3);
    for (const record of records) a.arrive(record);
    page.run(50);
    const parsedOfA = (from: number, to: number) =>
      page.parsed.filter((entry) => entry.pane === "a" && entry.at > from && entry.at <= to).reduce((sum, entry) => sum + entry.bytes.length, 0);

    // A key after a pause, its echo back from the shell 10 ms later: until the echo is in, the
    // flood parses only what xterm held already, so it draws nothing new before the echo.
    let typed = page.clock.time;
    typist.type();
    page.clock.after(10, () => typist.arrive(bytes("x")));
    while (typist.text().length === 0) page.clock.runOne();
    const echoed = page.clock.time;
    expect(parsedOfA(typed, echoed)).toBeLessThanOrEqual(WRITE_BATCH_BYTES);
    // Then it goes on in its turns.
    page.run(echoed + FLOOD_PERIOD_MS);
    expect(parsedOfA(echoed, echoed + FLOOD_PERIOD_MS)).toBeGreaterThan(WRITE_BATCH_BYTES);

    // A key that gets no echo holds the flood for ECHO_WAIT_MS only.
    page.run(page.clock.time + FLOOD_PERIOD_MS);
    typed = page.clock.time;
    typist.type();
    page.run(typed + ECHO_WAIT_MS - 1);
    expect(parsedOfA(typed, typed + ECHO_WAIT_MS - 1)).toBeLessThanOrEqual(WRITE_BATCH_BYTES);
    page.run(typed + ECHO_WAIT_MS + FLOOD_PERIOD_MS);
    expect(parsedOfA(typed + ECHO_WAIT_MS - 1, typed + ECHO_WAIT_MS + FLOOD_PERIOD_MS)).toBeGreaterThan(WRITE_BATCH_BYTES);

    page.run();
    expect(new TextDecoder().decode(joined(typist.text()))).toBe("x");
    expect(firstDifference(joined(a.text()), joined(records))).toBe(-1);
    expect(page.backlog.size).toBe(0);
  }, 30_000);

  it("goes back to large batches once the pane typed into has had no key a while", () => {
    const page = simulatedPage();
    const a = page.pane("a");
    const typist = page.pane("typist");
    typist.type();
    // 40 MiB: more than its rests let through before the typist's pause is over; each record filled
    // with its number.
    const records = Array.from({ length: 640 }, (_, index) => new Uint8Array(64 << 10).fill(index & 0xff));
    for (const record of records) a.arrive(record);
    page.run(page.clock.time + IN_USE_MS / 2);
    expect(batchSizes(page.parsed).at(-1)).toBeLessThanOrEqual(FLOOD_BATCH_BYTES);
    page.run(TYPED_MS * 1.1);
    expect(batchSizes(page.parsed).at(-1)).toBe(WRITE_BATCH_BYTES);
    page.run();
    expect(firstDifference(joined(a.text()), joined(records))).toBe(-1);
  }, 30_000);

  // Someone at a prompt pauses between keys for seconds at a time. A flood beside them that went
  // back to full speed in a pause drew in every frame again, and the first key after the pause
  // waited for those frames.
  it.each([
    { pause: IN_USE_MS * 1.5, rests: true },
    { pause: TYPED_MS / 2, rests: true },
    { pause: TYPED_MS * 1.2, rests: false },
  ])("a flood that starts $pause ms after the last key into the pane beside it rests between bursts: $rests", ({ pause, rests }) => {
    const page = simulatedPage();
    const a = page.pane("a");
    const typist = page.pane("typist");
    typist.type();
    typist.arrive(bytes("k"));
    page.run();
    page.clock.time += pause;
    const from = page.clock.time;
    const records = flood(16, 7);
    for (const record of records) a.arrive(record);
    page.run(from + 1000);
    // How long the flood held the page's thread in the second that followed.
    const parsing = page.parsed
      .filter((entry) => entry.pane === "a" && entry.at < from + 1000)
      .reduce((sum, entry) => sum + entry.bytes.length / PARSE_BYTES_PER_MS, 0);
    const restingBound = (1000 / FLOOD_PERIOD_MS + 1) * (FLOOD_BURST_MS + FLOOD_BATCH_BYTES / PARSE_BYTES_PER_MS);
    if (rests) expect(parsing).toBeLessThanOrEqual(restingBound);
    else expect(parsing).toBeGreaterThan(2 * restingBound);

    // The next key: its echo, back from the shell a millisecond later, waits for a burst at most.
    const typed = page.clock.time;
    typist.type();
    page.clock.after(1, () => typist.arrive(bytes("x")));
    while (typist.text().length < 2) page.clock.runOne();
    const echo = page.parsed.filter((entry) => entry.pane === "typist")[1]!.at - typed;
    expect(echo).toBeLessThanOrEqual(FLOOD_BURST_MS + FLOOD_BATCH_BYTES / PARSE_BYTES_PER_MS);
    page.run();
    expect(new TextDecoder().decode(joined(typist.text()))).toBe("kx");
    expect(firstDifference(joined(a.text()), joined(records))).toBe(-1);
    expect(page.backlog.size).toBe(0);
  }, 30_000);
});
