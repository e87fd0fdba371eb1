// The backend's session tools: local port forwards, SOCKS5 proxies and server metrics, each on a
// live SSH session given by its id. A local port of 0 lets the backend choose a free port.

import { call } from "./commands";

export const sessionToolsApi = {
  sampleServerMetrics: (sessionId: string) => call("sample_server_metrics", { sessionId }),
  listLocalForwards: (sessionId: string) => call("list_local_forwards", { sessionId }),
  startLocalForward: (sessionId: string, localPort: number, remoteHost: string, remotePort: number) =>
    call("start_local_forward", { sessionId, localPort, remoteHost, remotePort }),
  stopLocalForward: (sessionId: string, forwardId: string) =>
    call("stop_local_forward", { sessionId, forwardId }),
  listSocks5Proxies: (sessionId: string) => call("list_socks5_proxies", { sessionId }),
  startSocks5Proxy: (sessionId: string, localPort: number) =>
    call("start_socks5_proxy", { sessionId, localPort }),
  stopSocks5Proxy: (proxyId: string) => call("stop_socks5_proxy", { proxyId }),
};

export type SessionToolsApi = typeof sessionToolsApi;
