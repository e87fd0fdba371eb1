// Runs work written in steps (see Steps) a few milliseconds at a time, between the page's other
// tasks, so that keys are handled while a large list is rebuilt. The work answers two things: what
// the component renders with (`build`, made anew when those inputs change) and an outside source
// that changes without a render (the search typed into a field). A change of the source renders
// nothing until its work is done: a list costs one render per finished answer, not one per key.
//
// The value shown is the last one finished. Work under way is finished before newer work starts, so
// that while keys come faster than the work the list still moves on, one finished answer after
// another; work asked for meanwhile is skipped when still newer work comes. A change of the source
// while work runs holds that work's next slice until the page has drawn the change: the key shows
// in the field before the page goes on with the lists. The first value, and any work that a change
// of the component's own inputs finishes within its first slice, is ready before the page is
// painted. A change of the source starts its work only once the page has drawn the
// change (the key in the field): the key's own task and frame hold the field alone, never the
// lists' work, their render or their repaint, and keys typed before the work starts are one piece
// of work. Every component following one source works on the same value of it and shows its
// answer with the others, in one render and one frame.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { runSteps, type Steps } from "./steps";

/** The longest run of steps before the page gets a turn. */
export const SLICE_MS = 4;

/** An outside value the work follows without a render, and when two of its values ask for the same work. */
export interface StepSource<I> {
  read(): I;
  subscribe(listener: () => void): () => void;
  same(a: I, b: I): boolean;
}

export interface Answer<I, T> {
  value: T;
  /** The source's value the answer was worked out for. */
  input: I;
  /** The answer was worked out by an older `build` (the component's own inputs have changed since). */
  stale: boolean;
}

/**
 * The page's rest between two slices. A page that computes without a pause is, to a busy machine's
 * scheduler, one more program running flat out: a key that comes then waits for the page's next
 * turn of the processor, behind every other program. A page that rests as long as it works is
 * woken at once when the key comes.
 */
export const REST_MS = SLICE_MS;

/**
 * A task after `delay` ms, as a timer's task. A timer leaves the page its turns to draw: with a
 * task posted at once after every slice, the frame that shows a key in the field can wait for the
 * whole work.
 */
function later(task: () => void, delay = 0): () => void {
  const handle = setTimeout(task, delay);
  return () => clearTimeout(handle);
}

/**
 * The longest wait for the page's next frame: a page that draws no frames (a hidden window) still
 * follows its source.
 */
export const FRAME_WAIT_MS = 100;

/**
 * A task once the page has drawn its next frame: what the current task changed (a key in the field)
 * is painted alone, before the task's work and its own render and repaint.
 */
function afterFrame(task: () => void): () => void {
  let timer: (() => void) | null = null;
  let frame = 0;
  const stop = () => {
    cancelAnimationFrame(frame);
    timer?.();
  };
  const run = () => {
    stop();
    task();
  };
  frame = requestAnimationFrame(() => {
    timer?.();
    timer = later(run);
  });
  timer = later(run, FRAME_WAIT_MS);
  return stop;
}

interface Shown<I, T> extends Omit<Answer<I, T>, "stale"> {
  build: (input: I) => Steps<T>;
}

/** A component following a source: its newest build, what it shows, and its part of the work under way. */
interface Follower<I, T> {
  build: (input: I) => Steps<T>;
  /** What the shown value answers, as known outside React's render. */
  shown: Shown<I, T>;
  show(answer: Shown<I, T>): void;
  work: { steps: Steps<T>; wanted: Omit<Shown<I, T>, "value">; done: Shown<I, T> | null } | null;
}

/**
 * The work of every component that follows one source, run as one: each piece of work is for the
 * same value of the source, and every answer is shown in the same task, so the lists following a
 * search field draw one key's answer in one React commit and one frame, not one each.
 */
interface Runner<I> {
  followers: Set<Follower<I, unknown>>;
  /** The work under way: the source's value it answers and the followers working on it. */
  work: { input: I; working: Follower<I, unknown>[] } | null;
  /** Stops the next slice of the work under way. */
  cancel: (() => void) | null;
  /** The next slice of the work under way, and whether it waits for the page's next frame. */
  next: { slice: () => void; afterFrame: boolean } | null;
  /** Stops a start waiting for the page's next frame. */
  pending: (() => void) | null;
  unsubscribe: () => void;
}

const runners = new WeakMap<StepSource<unknown>, Runner<unknown>>();

/** Gives a follower its part of the work for `input`, unless what it shows answers it already. */
function assign<I>(source: StepSource<I>, f: Follower<I, unknown>, input: I): boolean {
  f.work = null;
  if (f.build === f.shown.build && source.same(input, f.shown.input)) return false;
  f.work = { steps: f.build(input), wanted: { build: f.build, input }, done: null };
  return true;
}

/**
 * A change of the source while work runs: the work's next slice waits until the page has drawn the
 * change, so that the frame showing the key comes before it, not after it. It waits once: on a page
 * that draws no frames, keys typed faster than the longest wait for one still let the work go on.
 */
function holdForFrame<I>(r: Runner<I>) {
  const next = r.next;
  if (next === null || next.afterFrame || r.cancel === null) return;
  r.cancel();
  next.afterFrame = true;
  r.cancel = afterFrame(next.slice);
}

/**
 * Starts the newest work unless work runs (it starts this when it shows) or every answer is shown.
 * "after frame" looks at the source once the page has drawn its next frame: keys typed meanwhile
 * are one piece of work. A follower whose own inputs changed (`changed`) while work runs joins it
 * (starting its part over with its newest build), and its answer is shown with the others.
 */
function start<I>(source: StepSource<I>, r: Runner<I>, at: "now" | "after frame", changed?: Follower<I, unknown>) {
  if (r.work) {
    const stale = changed && (changed.work === null || changed.work.wanted.build !== changed.build);
    if (stale && assign(source, changed, r.work.input) && !r.work.working.includes(changed)) r.work.working.push(changed);
    return;
  }
  if (at === "after frame") {
    r.pending ??= afterFrame(() => {
      r.pending = null;
      begin(source, r);
    });
    return;
  }
  begin(source, r);
}

function begin<I>(source: StepSource<I>, r: Runner<I>) {
  if (r.work) return;
  const input = source.read();
  const working = [...r.followers].filter((f) => assign(source, f, input));
  if (working.length === 0) return;
  r.work = { input, working };
  const slice = () => {
    r.cancel = null;
    r.next = null;
    const end = performance.now() + SLICE_MS;
    let left = 0;
    for (const f of working) {
      const work = f.work;
      if (work === null || work.done !== null) continue;
      if (performance.now() >= end) {
        left++;
        continue;
      }
      for (;;) {
        const next = work.steps.next();
        if (next.done) {
          work.done = { ...work.wanted, value: next.value };
          break;
        }
        if (performance.now() >= end) {
          left++;
          break;
        }
      }
    }
    if (left > 0) {
      r.cancel = later(slice, REST_MS);
      r.next = { slice, afterFrame: false };
      return;
    }
    r.work = null;
    const finished = working.filter((f) => f.work?.done && r.followers.has(f));
    for (const f of finished) {
      f.shown = f.work!.done!;
      f.work = null;
    }
    // Drawn at once, not in a transition: a transition gives way to every key and is started over
    // after it, so while keys come faster than a loaded page draws, it is never drawn. The answers'
    // render is small (rows unchanged are not drawn again) and always finishes; set in one task,
    // they are one commit.
    for (const f of finished) f.show(f.shown);
    // A follower that joined while this ran, and showed nothing, still gets its answer.
    start(source, r, "after frame");
  };
  slice();
}

function join<I>(source: StepSource<I>, follower: Follower<I, unknown>): Runner<I> {
  let r = runners.get(source as StepSource<unknown>) as Runner<I> | undefined;
  if (!r) {
    const created: Runner<I> = {
      followers: new Set(),
      work: null,
      cancel: null,
      next: null,
      pending: null,
      unsubscribe: () => {},
    };
    // The key is drawn first, in a frame that repaints the field alone; the lists' answers, their
    // render and their repaint come after it, and never hold the next key.
    created.unsubscribe = source.subscribe(() => {
      holdForFrame(created);
      start(source, created, "after frame");
    });
    runners.set(source as StepSource<unknown>, created as Runner<unknown>);
    r = created;
  }
  r.followers.add(follower);
  return r;
}

function leave<I>(source: StepSource<I>, r: Runner<I>, follower: Follower<I, unknown>) {
  r.followers.delete(follower);
  follower.work = null;
  if (r.followers.size > 0) return;
  r.unsubscribe();
  r.cancel?.();
  r.pending?.();
  r.cancel = null;
  r.next = null;
  r.pending = null;
  r.work = null;
  runners.delete(source as StepSource<unknown>);
}

export function useFollowedSteps<I, T>(source: StepSource<I>, build: (input: I) => Steps<T>): Answer<I, T> {
  const [shown, setShown] = useState<Shown<I, T>>(() => {
    const input = source.read();
    return { build, input, value: runSteps(build(input)) };
  });
  const follower = useRef<Follower<I, T> | null>(null);
  const f = (follower.current ??= { build, shown, show: setShown, work: null });
  const runner = useRef<Runner<I> | null>(null);

  // A change of the component's inputs starts at once; an answer just shown lets newer work start
  // once the page has drawn it.
  const built = useRef(build);
  useLayoutEffect(() => {
    f.build = build;
    const changed = built.current !== build;
    built.current = build;
    if (runner.current) start(source, runner.current, changed ? "now" : "after frame", f as Follower<I, unknown>);
  });

  useEffect(() => {
    const r = join(source, f as Follower<I, unknown>);
    runner.current = r;
    // A change between the first render and this subscription is not missed.
    start(source, r, "after frame");
    return () => {
      runner.current = null;
      leave(source, r, f as Follower<I, unknown>);
    };
    // The follower holds everything the work needs; the source is a module's constant.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source]);

  return { value: shown.value, input: shown.input, stale: shown.build !== build };
}
