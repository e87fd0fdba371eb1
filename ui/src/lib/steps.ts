// Work written as steps: whoever runs it may stop after any step and go on later, so a long
// computation (filtering and placing ten thousand hosts) never holds the page between two keys.
// useSteps runs such work a slice at a time; runSteps runs it in one go.

export type Steps<T> = Generator<void, T, void>;

export function runSteps<T>(steps: Steps<T>): T {
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
  }
}
