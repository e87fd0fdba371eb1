// Jump routes as workspace documents name them: a comma-separated list of [user@]host[:port]
// elements, each host either an address or the alias of another profile. The walk follows a route
// the way a connect does, so a document whose route could never connect is refused when read.

export const MAX_ROUTE_HOPS = 8;

export interface RouteElement {
  /** The element as written, trimmed (for messages). */
  text: string;
  host: string;
  port: number | null;
  user: string | null;
}

/** What the walk needs of a profile or host. */
export interface RouteEndpoint {
  host: string;
  port: number;
  proxyJump?: string | null;
}

const NAME = /^[\p{L}\p{N}._-]+$/u;
const ZONE = /^[A-Za-z0-9._-]+$/;

export function asciiLowerCase(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function sameAsciiText(a: string, b: string): boolean {
  return asciiLowerCase(a) === asciiLowerCase(b);
}

/** An IPv6 address, with an optional zone after "%", as written inside brackets. */
export function isIpv6Literal(text: string): boolean {
  const parts = text.split("%");
  if (parts.length > 2) return false;
  const [address = "", zone] = parts;
  if (!address.includes(":") || !/^[0-9A-Fa-f:.]+$/.test(address)) return false;
  if (zone !== undefined && !ZONE.test(zone)) return false;
  try {
    new URL(`http://[${address}]/`);
    return true;
  } catch {
    return false;
  }
}

function parsePortText(text: string): number | null {
  if (!/^\+?[0-9]+$/.test(text)) return null;
  const port = Number(text.replace(/^\+/, ""));
  return port >= 1 && port <= 65535 ? port : null;
}

function invalid(element: string): Error {
  return new Error(`Invalid ProxyJump endpoint: ${element}`);
}

function parseElement(raw: string): RouteElement {
  const text = raw.trim();
  let rest = text.startsWith("ssh://") ? text.slice("ssh://".length) : text;
  if (sameAsciiText(rest, "none")) throw invalid(text);
  let user: string | null = null;
  const at = rest.indexOf("@");
  if (at >= 0) {
    user = rest.slice(0, at);
    rest = rest.slice(at + 1);
    if (!NAME.test(user)) throw invalid(text);
  }
  let host: string;
  let port: number | null = null;
  if (rest.startsWith("[")) {
    const close = rest.indexOf("]");
    if (close < 0) throw invalid(text);
    host = rest.slice(1, close);
    if (!isIpv6Literal(host)) throw invalid(text);
    const after = rest.slice(close + 1);
    if (after !== "") {
      if (!after.startsWith(":")) throw invalid(text);
      port = parsePortText(after.slice(1));
      if (port === null) throw invalid(text);
    }
  } else if (isIpv6Literal(rest)) {
    host = rest;
  } else {
    const colon = rest.indexOf(":");
    host = colon >= 0 ? rest.slice(0, colon) : rest;
    if (colon >= 0) {
      port = parsePortText(rest.slice(colon + 1));
      if (port === null) throw invalid(text);
    }
    if (!NAME.test(host) && !isIpv6Literal(host)) throw invalid(text);
  }
  return { text, host, port, user };
}

/** The parsed route; an empty text or "none" is no route. Fails on the first bad element. */
export function parseRoute(text: string | null | undefined): RouteElement[] {
  const trimmed = (text ?? "").trim();
  if (trimmed === "" || sameAsciiText(trimmed, "none")) return [];
  const elements = trimmed.split(",");
  if (elements.length > MAX_ROUTE_HOPS) throw new Error(`SSH route exceeds ${MAX_ROUTE_HOPS} jump hosts`);
  return elements.map(parseElement);
}

/** The route compared between profiles and hosts: hosts lower-cased, ports and users as given. */
export function normalisedRoute(text: string | null | undefined): string {
  return JSON.stringify(parseRoute(text).map((e) => [asciiLowerCase(e.host), e.port, e.user]));
}

export type AliasLookup<T extends RouteEndpoint> = (alias: string) => T | undefined;

/**
 * Walks a profile's route: at most 8 hops, every endpoint (the target's included) distinct. Only
 * the chain of first hops has its own routes followed, as a connect does. `visit` sees every
 * element with the alias target it resolved to.
 */
export function walkRoute<T extends RouteEndpoint>(
  profile: RouteEndpoint,
  lookup: AliasLookup<T>,
  visit: (element: RouteElement, target: T | undefined) => void = () => {},
): void {
  const keys = new Set<string>([`${asciiLowerCase(profile.host)}:${profile.port}`]);
  const walk = (route: string | null | undefined, firstChain: boolean) => {
    parseRoute(route).forEach((element, index) => {
      const target = lookup(element.host);
      visit(element, target);
      if (keys.size > MAX_ROUTE_HOPS) throw new Error(`SSH route exceeds ${MAX_ROUTE_HOPS} jump hosts`);
      const key = `${asciiLowerCase(target?.host ?? element.host)}:${element.port ?? target?.port ?? 22}`;
      if (keys.has(key)) throw new Error(`Repeated SSH endpoint in jump route: ${element.host}`);
      keys.add(key);
      const stillFirst = firstChain && index === 0;
      if (stillFirst && target?.proxyJump) walk(target.proxyJump, true);
    });
  };
  walk(profile.proxyJump, true);
}
