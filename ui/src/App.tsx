import { useEffect } from "react";
import { AppRoot } from "./app/AppRoot";
import { appWindow } from "./bridge";
import { StartupGate } from "./startup/StartupGate";

/**
 * Reveals the window once the interface has committed its first render. The window starts hidden
 * and a hidden WebKitGTK view runs no animation frames, so this waits on a plain task instead.
 * Either step may fail (for example outside the shell); the backend shows the window on its own
 * after a short delay, so failures are ignored. It runs whatever the startup gate shows, so the
 * checking and recovery screens are visible too.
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
    <StartupGate>
      <AppRoot />
    </StartupGate>
  );
}
