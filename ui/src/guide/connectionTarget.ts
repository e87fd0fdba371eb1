// The connection guide's checks and its reader of a pasted `ssh` command line. Pure: the guide's
// form and its tests drive them directly.

export type GuideIntent = "vps" | "gateway" | "pasted";

export interface GuideResult {
  intent: GuideIntent;
  host: string;
  port: number;
  username?: string;
  proxyJump?: string;
}

export const GUIDE_LIMITS = { host: 254, port: 5, username: 128, jump: 1024, command: 1024 } as const;
const MAX_JUMP_HOPS = 8;

const HOST_LABEL = /^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/;
const OCTET = /^(?:0|[1-9][0-9]{0,2})$/;
const IPV6_TEXT = /^[0-9A-Fa-f:.]+$/;
const USER_FIRST = /^[\p{L}\p{N}_]$/u;
const USER_REST = /^[\p{L}\p{N}_.@-]$/u;
const JUMP_USER = /^[\p{L}\p{N}_.-]+$/u;

function canonicalIpv6(text: string): string | null {
  if (!IPV6_TEXT.test(text)) return null;
  try {
    const host = new URL(`http://[${text}]/`).hostname;
    return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : null;
  } catch {
    return null;
  }
}

/** The normalised host (an IPv6 literal in canonical form, a name or IPv4 address as trimmed), or null. */
export function normalizeHost(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed.includes(":")) {
    const bare = trimmed.startsWith("[") && trimmed.endsWith("]") ? trimmed.slice(1, -1) : trimmed;
    return canonicalIpv6(bare);
  }
  if (trimmed.length > GUIDE_LIMITS.host) return null;
  const body = trimmed.endsWith(".") ? trimmed.slice(0, -1) : trimmed;
  const labels = body.split(".");
  const dotted = labels.length === 4 && labels.every((label) => /^[0-9]+$/.test(label));
  if (dotted && !labels.every((label) => OCTET.test(label) && Number(label) <= 255)) return null;
  if (!labels.every((label) => HOST_LABEL.test(label))) return null;
  return trimmed;
}

export function validPort(text: string): boolean {
  return /^[0-9]{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
}

/** A login user; the guide's form also lets "\" follow the first character (domain accounts). */
export function validLoginUser(text: string, allowBackslash = false): boolean {
  const chars = Array.from(text);
  if (chars.length === 0 || chars.length > GUIDE_LIMITS.username) return false;
  if (!USER_FIRST.test(chars[0]!)) return false;
  return chars.slice(1).every((c) => USER_REST.test(c) || (allowBackslash && c === "\\"));
}

function validJumpTarget(text: string): boolean {
  if (normalizeHost(text) !== null) return true;
  const colon = text.lastIndexOf(":");
  if (colon < 0 || !validPort(text.slice(colon + 1))) return false;
  const host = text.slice(0, colon);
  const bracketed = host.startsWith("[") && host.endsWith("]");
  if (!bracketed && host.includes(":")) return false;
  return normalizeHost(host) !== null;
}

/** A ProxyJump list: "none", or up to 8 comma-separated [ssh://][user@]host[:port] elements. */
export function validJumpList(text: string): boolean {
  if (text.toLowerCase() === "none") return true;
  const elements = text.split(",");
  if (elements.length > MAX_JUMP_HOPS) return false;
  return elements.every((element) => {
    if (/\s/.test(element) || element.toLowerCase() === "none") return false;
    const rest = element.startsWith("ssh://") ? element.slice("ssh://".length) : element;
    const at = rest.indexOf("@");
    if (at >= 0 && !JUMP_USER.test(rest.slice(0, at))) return false;
    return validJumpTarget(at >= 0 ? rest.slice(at + 1) : rest);
  });
}

/** The gateway form's jump text as it is checked and kept: trimmed, no blanks around commas. */
export function tidyJumpText(text: string): string {
  return text.trim().replace(/\s*,\s*/g, ",");
}

/** Reads one `ssh` command line with -p, -l and -J; null for anything else. */
export function parseConnectionGuideCommand(text: string): GuideResult | null {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed.length > GUIDE_LIMITS.command || /[\r\n]/.test(trimmed)) return null;
  const words = trimmed.split(/[ \t]+/);
  if (words[0] !== "ssh" && words[0] !== "ssh.exe") return null;
  let i = 1;
  let port: number | undefined;
  let loginUser: string | undefined;
  let jump: string | undefined;
  while (i < words.length && words[i]!.startsWith("-")) {
    const word = words[i++]!;
    const option = word.slice(0, 2);
    let value = word.slice(2);
    if (value === "") {
      if (i >= words.length) return null;
      value = words[i++]!;
    }
    if (option === "-p" && port === undefined) {
      if (!validPort(value)) return null;
      port = Number(value);
    } else if (option === "-l" && loginUser === undefined) {
      if (!validLoginUser(value)) return null;
      loginUser = value;
    } else if (option === "-J" && jump === undefined) {
      if (!validJumpList(value)) return null;
      jump = value;
    } else {
      return null;
    }
  }
  if (words.length - i !== 1) return null;
  const destination = words[i]!;
  const at = destination.lastIndexOf("@");
  const host = normalizeHost(at >= 0 ? destination.slice(at + 1) : destination);
  if (host === null) return null;
  let username = loginUser;
  if (at >= 0) {
    const userPart = destination.slice(0, at);
    if (loginUser !== undefined || !validLoginUser(userPart)) return null;
    username = userPart;
  }
  const result: GuideResult = { intent: "pasted", host, port: port ?? 22 };
  if (username !== undefined) result.username = username;
  if (jump !== undefined && jump.toLowerCase() !== "none") result.proxyJump = jump;
  return result;
}

export interface GuideForm {
  host: string;
  port: string;
  username: string;
  jump: string;
  command: string;
}

export type GuideError = "invalidCommand" | "invalidHost" | "usernameRequired" | "invalidUsername" | "invalidPort" | "invalidJump";

/** The details step's check: the result, or the dictionary key of the first problem. */
export function checkGuideForm(intent: GuideIntent, form: GuideForm): GuideResult | GuideError {
  if (intent === "pasted") return parseConnectionGuideCommand(form.command) ?? "invalidCommand";
  const host = normalizeHost(form.host);
  if (host === null) return "invalidHost";
  const username = form.username.trim();
  if (username === "") return "usernameRequired";
  if (!validLoginUser(username, true)) return "invalidUsername";
  if (!validPort(form.port)) return "invalidPort";
  const result: GuideResult = { intent, host, port: Number(form.port), username };
  if (intent === "gateway") {
    const jump = tidyJumpText(form.jump);
    if (jump !== "" && !validJumpList(jump)) return "invalidJump";
    if (jump !== "" && jump.toLowerCase() !== "none") result.proxyJump = jump;
  }
  return result;
}
