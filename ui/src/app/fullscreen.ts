// Full-screen switching. The state is read back from the window after every resize; a switch reads
// the current state, asks for the opposite and records it. Only the latest read counts, reads
// during a switch are ignored, and a switch asked for while one runs is dropped.

import { useCallback, useEffect, useRef, useState } from "react";
import { appWindow } from "../bridge";
import { isMacPlatform } from "../lib/platform";

export interface FullscreenWindow {
  isFullscreen(): Promise<boolean>;
  setFullscreen(value: boolean): Promise<void>;
}

export interface FullscreenView {
  fullscreen: boolean;
  failed: boolean;
}

export class FullscreenSwitch {
  private readSeq = 0;
  private switching = false;

  constructor(
    private readonly window: FullscreenWindow,
    private readonly apply: (update: Partial<FullscreenView>) => void,
  ) {}

  /** Reads the window's state; an answer older than the latest read, or during a switch, is dropped. */
  async read(): Promise<void> {
    const seq = ++this.readSeq;
    try {
      const value = await this.window.isFullscreen();
      if (seq === this.readSeq && !this.switching) this.apply({ fullscreen: value });
    } catch {
      // The state stays as it was.
    }
  }

  async toggle(): Promise<void> {
    if (this.switching) return;
    this.switching = true;
    this.readSeq += 1;
    this.apply({ failed: false });
    try {
      const current = await this.window.isFullscreen();
      await this.window.setFullscreen(!current);
      this.apply({ fullscreen: !current });
    } catch {
      this.apply({ failed: true });
    } finally {
      this.switching = false;
    }
  }
}

/** Control+⌘+F on macOS, F11 elsewhere, without other modifiers. */
export function isFullscreenKey(event: KeyboardEvent, mac: boolean): boolean {
  if (event.altKey || event.shiftKey) return false;
  if (mac) return event.ctrlKey && event.metaKey && (event.code === "KeyF" || event.key.toLowerCase() === "f");
  return event.key === "F11" && !event.ctrlKey && !event.metaKey;
}

export function fullscreenShortcutLabel(mac: boolean): string {
  return mac ? "⌃⌘F" : "F11";
}

export function useFullscreen(): FullscreenView & { toggle(): void } {
  const [view, setView] = useState<FullscreenView>({ fullscreen: false, failed: false });
  const switchRef = useRef<FullscreenSwitch | null>(null);
  if (switchRef.current === null) {
    switchRef.current = new FullscreenSwitch(appWindow, (update) => setView((current) => ({ ...current, ...update })));
  }

  useEffect(() => {
    const control = switchRef.current!;
    const mac = isMacPlatform();
    let frame = 0;
    function onResize() {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => void control.read());
    }
    function onKeyDown(event: KeyboardEvent) {
      if (event.defaultPrevented || !isFullscreenKey(event, mac)) return;
      event.preventDefault();
      if (event.repeat) return;
      void control.toggle();
    }
    void control.read();
    window.addEventListener("resize", onResize);
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, []);

  const toggle = useCallback(() => void switchRef.current!.toggle(), []);
  return { ...view, toggle };
}
