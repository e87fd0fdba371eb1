// Runs work written in steps (see Steps) a few milliseconds at a time, between the page's other
// tasks, so that keys are handled while a large list is rebuilt. The value shown is the last one
// finished. Work under way is finished before newer work starts, and work asked for while other
// work ran is skipped when still newer work comes. The first value, and any work finished within
// its first slice, is ready before the page is painted.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { runSteps, type Steps } from "./steps";

/** The longest run of steps before the page gets a turn. */
export const SLICE_MS = 4;

/**
 * The next slice, as a timer's task. A timer leaves the page its turns to draw: with a task posted
 * at once after every slice, the frame that shows a key in the field can wait for the whole work.
 */
function later(task: () => void): () => void {
  const handle = setTimeout(task, 0);
  return () => clearTimeout(handle);
}

interface Runner<T> {
  /** The newest work asked for. */
  wanted: Steps<T>;
  /** The work under way, or null. */
  running: Steps<T> | null;
  cancel: (() => void) | null;
}

export function useSteps<T>(steps: Steps<T>): T {
  const [shown, setShown] = useState(() => ({ steps, value: runSteps(steps) }));
  const runner = useRef<Runner<T> | null>(null);
  useLayoutEffect(() => {
    const r = (runner.current ??= { wanted: steps, running: null, cancel: null });
    r.wanted = steps;
    if (r.running !== null || shown.steps === steps) return;
    const job = steps;
    r.running = job;
    const slice = () => {
      const end = performance.now() + SLICE_MS;
      for (;;) {
        const next = job.next();
        if (next.done) {
          r.running = null;
          r.cancel = null;
          // Shown even when newer work is waiting: while keys come faster than the work, the list
          // still moves on, one finished answer after another. The newer work starts once it shows.
          setShown({ steps: job, value: next.value });
          return;
        }
        if (performance.now() >= end) break;
      }
      r.cancel = later(slice);
    };
    slice();
  }, [steps, shown.steps]);
  useEffect(
    () => () => {
      const r = runner.current;
      if (r === null) return;
      r.cancel?.();
      r.cancel = null;
      r.running = null;
    },
    [],
  );
  return shown.value;
}
