// Picking up launch links. The backend queues the host ids of links the system opened and sends
// an event; the page then takes the queue with `take_desktop_launches`. One drain runs at a time:
// events during a drain make it go round once more instead of starting a second one.

import { useCallback, useEffect, useState } from "react";
import { call, DESKTOP_LAUNCH_EVENT, listen, type UnlistenFn } from "../bridge";
import { mergeLaunchIds } from "./launchLinks";

export const TAKE_DESKTOP_LAUNCHES = "take_desktop_launches";

export class LaunchDrainer {
  private wanted = false;
  private running = false;
  private stopped = false;

  constructor(
    private readonly take: () => Promise<unknown>,
    private readonly receive: (ids: unknown[]) => void,
  ) {}

  /** Asks for a drain; joins the running one if there is one. */
  request(): void {
    this.wanted = true;
    if (this.running || this.stopped) return;
    void this.run();
  }

  /** Ends draining; answers that arrive later are dropped. */
  stop(): void {
    this.stopped = true;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.wanted && !this.stopped) {
        this.wanted = false;
        const ids = await this.take();
        if (this.stopped) return;
        if (Array.isArray(ids)) this.receive(ids);
      }
    } catch {
      // A failed take loses nothing already shown; the next event drains again.
    } finally {
      this.running = false;
    }
  }
}

export interface DesktopLaunches {
  /** The id on review, or null. */
  current: string | null;
  queue: readonly string[];
  /** Removes the id on review so the next one comes up. */
  dismiss(): void;
}

export function useDesktopLaunches(): DesktopLaunches {
  const [queue, setQueue] = useState<string[]>([]);

  useEffect(() => {
    let mounted = true;
    let unlisten: UnlistenFn | null = null;
    const drainer = new LaunchDrainer(
      () => call(TAKE_DESKTOP_LAUNCHES),
      (ids) => setQueue((current) => mergeLaunchIds(current, ids)),
    );
    listen(DESKTOP_LAUNCH_EVENT, () => drainer.request())
      .then((stop) => {
        if (mounted) unlisten = stop;
        else stop();
      })
      .catch(() => {})
      .finally(() => {
        // Links that arrived before the subscription was in place are picked up here.
        if (mounted) drainer.request();
      });
    return () => {
      mounted = false;
      drainer.stop();
      unlisten?.();
    };
  }, []);

  const dismiss = useCallback(() => setQueue((current) => current.slice(1)), []);
  return { current: queue[0] ?? null, queue, dismiss };
}
