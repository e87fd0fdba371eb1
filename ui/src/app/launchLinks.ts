// Launch links: the queue of host ids that links asked to open, and the texts shown for a host.

import type { HostEntry } from "../bridge";

export const LAUNCH_LINK_PREFIX = "tarnwick://open?profile=";
export const MAX_QUEUED_LAUNCHES = 8;

export function launchLinkFor(hostId: string): string {
  return `${LAUNCH_LINK_PREFIX}${hostId}`;
}

/** The queue after new ids arrived: appended in order, repeats dropped, cut to the first 8. */
export function mergeLaunchIds(queue: readonly string[], incoming: readonly unknown[]): string[] {
  const result = [...queue];
  for (const id of incoming) {
    if (typeof id === "string" && id !== "" && !result.includes(id)) result.push(id);
  }
  return result.slice(0, MAX_QUEUED_LAUNCHES);
}

/** "user@host:port", with the host in brackets when it is an IPv6 address not already bracketed. */
export function hostAddress(host: Pick<HostEntry, "username" | "host" | "port">): string {
  const name = host.host.includes(":") && !host.host.startsWith("[") ? `[${host.host}]` : host.host;
  return `${host.username}@${name}:${host.port}`;
}

/** The host's jump route text, or null when it has none (empty, or "none" in any letter case). */
export function jumpRoute(host: Pick<HostEntry, "proxyJump">): string | null {
  const route = host.proxyJump?.trim() ?? "";
  return route === "" || route.toLowerCase() === "none" ? null : route;
}

/** The saved SSH host a launch id names, or null (unknown id, or a host of another protocol). */
export function launchTarget(hosts: readonly HostEntry[], id: string): HostEntry | null {
  return hosts.find((host) => host.id === id && host.protocol === "ssh") ?? null;
}
