// Background checks: one shortly after the interface starts, then one every six hours.

import { useEffect } from "react";
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, useUpdateStore } from "./updateStore";

export function useUpdateSchedule(): void {
  useEffect(() => {
    const check = () => void useUpdateStore.getState().checkForUpdate(false);
    const first = window.setTimeout(check, FIRST_CHECK_DELAY_MS);
    const every = window.setInterval(check, CHECK_INTERVAL_MS);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(every);
    };
  }, []);
}
