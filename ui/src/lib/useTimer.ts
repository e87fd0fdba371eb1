import { useCallback, useEffect, useRef } from "react";

/** Runs `fn` once after `ms`; a newer call replaces the pending one. Cleared on unmount. */
export function useTimer() {
  const handle = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (handle.current !== null) clearTimeout(handle.current);
  }, []);
  return useCallback((fn: () => void, ms: number) => {
    if (handle.current !== null) clearTimeout(handle.current);
    handle.current = setTimeout(() => {
      handle.current = null;
      fn();
    }, ms);
  }, []);
}
