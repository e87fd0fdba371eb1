import { useEffect } from "react";
import { appWindow } from "./bridge";

/**
 * Reveals the window once the interface has committed its first render. The window starts hidden
 * and a hidden WebKitGTK view runs no animation frames, so this waits on a plain task instead.
 * Either step may fail (for example outside the shell); the backend shows the window on its own
 * after a short delay, so failures are ignored.
 */
export function useRevealWindow(): void {
  useEffect(() => {
    const timer = setTimeout(() => {
      void (async () => {
        await appWindow.show().catch(() => {});
        await appWindow.setFocus().catch(() => {});
      })();
    }, 0);
    return () => clearTimeout(timer);
  }, []);
}

export function App() {
  useRevealWindow();
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2 bg-[#09090b]">
      <h1 className="text-2xl font-semibold tracking-tight text-zinc-100">Tarnwick</h1>
      <p className="text-sm text-zinc-400">Starting…</p>
    </main>
  );
}
