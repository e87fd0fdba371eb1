// Small records for tests.

import type { HostEntry } from "../bridge";

export function host(overrides: Partial<HostEntry> = {}): HostEntry {
  return {
    id: "0b6f3c1e-9a1d-4a55-9a3e-2f1c8b7d6e5f",
    label: "web",
    group: null,
    folderId: null,
    protocol: "ssh",
    host: "web.internal",
    port: 22,
    username: "deploy",
    authType: "key",
    hasPassword: false,
    privateKeyPath: null,
    hasPassphrase: false,
    ftpsImplicit: false,
    defaultRemoteDir: null,
    proxyJump: null,
    colorTag: "#38bdf8",
    lastConnectedAt: null,
    ...overrides,
  };
}
