// Whether the connection behind a failure shown in the remote pane is gone. Most failures are the
// operation's own (a name taken, a permission refused) on a connection that still works: only a
// lost connection is offered a reconnect. The backend is asked each time a new failure is shown.

import { useEffect, useState } from "react";
import { backendApi } from "../bridge";

export function useConnectionLoss(connId: string, error: string | null): boolean {
  const [lost, setLost] = useState(false);
  useEffect(() => {
    setLost(false);
    if (error === null) return;
    let current = true;
    void backendApi.remoteConnectionAlive(connId).then(
      (alive) => current && setLost(!alive),
      () => current && setLost(true),
    );
    return () => {
      current = false;
    };
  }, [connId, error]);
  return lost;
}
