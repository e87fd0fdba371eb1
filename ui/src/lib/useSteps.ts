// Runs work written in steps (see Steps) a few milliseconds at a time, between the page's other
// tasks, so that keys are handled while a large list is rebuilt. The work answers two things: what
// the component renders with (`build`, made anew when those inputs change) and an outside source
// that changes without a render (the search typed into a field). A change of the source renders
// nothing until its work is done: a list costs one render per finished answer, not one per key.
//
// The value shown is the last one finished. Work under way is finished before newer work starts, so
// that while keys come faster than the work the list still moves on, one finished answer after
// another; work asked for meanwhile is skipped when still newer work comes. The first value, and any
// work that a change of the component's own inputs finishes within its first slice, is ready before
// the page is painted. A change of the source starts its work only once the page has drawn the
// change (the key in the field): the key's own task and frame hold the field alone, never the
// lists' work, their render or their repaint, and keys typed before the work starts are one piece
// of work.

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

interface Shown<I, T> extends Answer<I, T> {
  build: (input: I) => Steps<T>;
}

interface Runner<I, T> {
  /** The newest build the component rendered with. */
  build: (input: I) => Steps<T>;
  /** What the shown value answers, as known outside React's render. */
  shown: Shown<I, T>;
  running: boolean;
  /** Stops the next slice of the work under way. */
  cancel: (() => void) | null;
  /** Stops a start waiting for the page's next turn. */
  pending: (() => void) | null;
}

export function useFollowedSteps<I, T>(source: StepSource<I>, build: (input: I) => Steps<T>): Answer<I, T> {
  const [shown, setShown] = useState<Shown<I, T>>(() => {
    const input = source.read();
    return { build, input, value: runSteps(build(input)) };
  });
  const runner = useRef<Runner<I, T> | null>(null);
  const r = (runner.current ??= { build, shown, running: false, cancel: null, pending: null });

  /**
   * Starts the newest work unless other work runs (it starts this when it shows) or it is shown.
   * "after frame" looks at the source once the page has drawn its next frame: keys typed meanwhile
   * are one piece of work.
   */
  const start = (at: "now" | "after frame") => {
    if (r.running) return;
    if (at === "after frame") {
      r.pending ??= afterFrame(() => {
        r.pending = null;
        begin();
      });
      return;
    }
    begin();
  };

  const begin = () => {
    if (r.running) return;
    const wanted = { build: r.build, input: source.read() };
    if (wanted.build === r.shown.build && source.same(wanted.input, r.shown.input)) return;
    const steps = wanted.build(wanted.input);
    r.running = true;
    const slice = () => {
      r.cancel = null;
      const end = performance.now() + SLICE_MS;
      for (;;) {
        const next = steps.next();
        if (next.done) {
          r.running = false;
          const answer = { ...wanted, value: next.value };
          r.shown = answer;
          // Drawn at once, not in a transition: a transition gives way to every key and is started
          // over after it, so while keys come faster than a loaded page draws, it is never drawn.
          // The answer's render is small (rows unchanged are not drawn again) and always finishes.
          setShown(answer);
          return;
        }
        if (performance.now() >= end) break;
      }
      r.cancel = later(slice, REST_MS);
    };
    slice();
  };

  // A change of the component's inputs starts at once; an answer just shown lets newer work start
  // once the page has drawn it.
  const built = useRef(build);
  useLayoutEffect(() => {
    r.build = build;
    const changed = built.current !== build;
    built.current = build;
    start(changed ? "now" : "after frame");
  });

  useEffect(() => {
    // The key is drawn first, in a frame that repaints the field alone; the lists' answer, its render
    // and its repaint come after it, and never hold the next key.
    const stop = source.subscribe(() => start("after frame"));
    // A change between the first render and this subscription is not missed.
    start("after frame");
    return () => {
      stop();
      r.cancel?.();
      r.pending?.();
      r.cancel = null;
      r.pending = null;
      r.running = false;
    };
    // `start` reads everything it needs from the runner; the source is a module's constant.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source]);

  return { value: shown.value, input: shown.input };
}
