// Output the page has taken from the bridge but not yet worked through (terminal bytes waiting
// for xterm to parse them). While it is large, the page answers a delivery with a promise and the
// delivery loop asks for no further batch until it settles: the shell then holds the output, and
// past their own bound the sessions stop reading from their sources. So a flood never piles up
// unbounded work in the page.

/** Above this many bytes the page asks the bridge to wait. */
export const BACKLOG_HIGH_BYTES = 4 << 20;
/** The bridge may go on once the backlog is back under this. */
export const BACKLOG_LOW_BYTES = 1 << 20;

export class PageBacklog {
  private bytes = 0;
  private waiting: { promise: Promise<void>; resolve: () => void } | null = null;

  constructor(
    private readonly high = BACKLOG_HIGH_BYTES,
    private readonly low = BACKLOG_LOW_BYTES,
  ) {}

  get size(): number {
    return this.bytes;
  }

  add(bytes: number): void {
    this.bytes += bytes;
  }

  done(bytes: number): void {
    this.bytes = Math.max(0, this.bytes - bytes);
    if (this.waiting && this.bytes <= this.low) {
      const { resolve } = this.waiting;
      this.waiting = null;
      resolve();
    }
  }

  /**
   * Whether records of quiet channels may still come while the page is behind: they are few, but
   * past twice the high mark nothing more is taken until the page catches up.
   */
  takesLight(): boolean {
    return this.bytes <= 2 * this.high;
  }

  /** Nothing while the page keeps up; else a promise that settles once it has caught up. */
  pressure(): Promise<void> | undefined {
    if (this.waiting) return this.waiting.promise;
    if (this.bytes <= this.high) return undefined;
    let resolve!: () => void;
    const promise = new Promise<void>((done) => {
      resolve = done;
    });
    this.waiting = { promise, resolve };
    return promise;
  }
}

/** The page's one backlog, shared by every terminal pane. */
export const pageBacklog = new PageBacklog();
