// Stands around the whole interface: nothing else renders, and no other command is called, until
// the backend reports that its storage is open. Outside the shell the application renders at once.

import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { inShell } from "../bridge";
import { LanguageSwitch } from "../components/LanguageSwitch";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { RecoveryCard } from "./RecoveryCard";
import { StartupCheck, type StartupCheckView } from "./startupCheck";

/** The product name the interface uses in its own screens. */
export const PRODUCT_NAME = "Tarnwick";

export function StartupGate({ children }: { children: ReactNode }) {
  const [view, setView] = useState<StartupCheckView>(() => ({
    state: inShell() ? { kind: "loading" } : { kind: "ready" },
    retrying: false,
  }));
  const checkRef = useRef<StartupCheck | null>(null);
  if (checkRef.current === null) {
    checkRef.current = new StartupCheck((update) => setView((current) => ({ ...current, ...update })));
  }
  const startsReady = useRef(view.state.kind === "ready").current;

  useEffect(() => {
    if (startsReady) return;
    const check = checkRef.current!;
    void check.check(false);
    return () => check.cancel();
  }, [startsReady]);

  if (view.state.kind === "ready") return <>{children}</>;
  return <StartupScreen view={view} onRetry={() => void checkRef.current!.check(true)} />;
}

function StartupScreen({ view, onRetry }: { view: StartupCheckView; onRetry(): void }) {
  const t = useDictionary();
  const mac = isMacPlatform();
  return (
    <div className="grid h-full grid-rows-[auto_1fr] bg-kx-app text-kx-text-1" data-testid="startup-screen">
      <header className={`flex h-[46px] items-center justify-between pr-[14px] ${mac ? "pl-[85px]" : "pl-[14px]"}`}>
        <span className="text-sm font-semibold">{PRODUCT_NAME}</span>
        <LanguageSwitch />
      </header>
      <main className="flex min-h-0 items-center justify-center overflow-y-auto p-6">
        {view.state.kind === "recovery" ? (
          <RecoveryCard
            reason={view.state.reason}
            dataDirectory={view.state.dataDirectory}
            retrying={view.retrying}
            onRetry={onRetry}
          />
        ) : (
          <p role="status" className="flex items-center gap-2 text-sm text-kx-text-2" data-testid="startup-loading">
            <LoaderCircle size={16} className="kx-spin" aria-hidden="true" />
            {t.startup.loading}
          </p>
        )}
      </main>
    </div>
  );
}
