// The host editor's rules without the form: initial values, port defaults per protocol, jump
// candidates, validation and the records it sends (a saved host or a quick connection). Secrets
// are only ever typed here; what is stored is known only as "stored".

import type { AuthType, FolderEntry, HostEntry, Protocol, QuickConnectConfig, SaveHostPayload } from "../bridge";

export type EditorMode = "host" | "quick";

export const ROUTE_MAX_CHARS = 2048;
export const SECRET_MAX_CHARS = 4096;
export const DEFAULT_GROUP = "Default";

export const ACCENT_COLORS = [
  { value: "#38bdf8", name: "blue" },
  { value: "#34d399", name: "green" },
  { value: "#a78bfa", name: "purple" },
  { value: "#fbbf24", name: "amber" },
  { value: "#f472b6", name: "pink" },
  { value: "#fb7185", name: "rose" },
] as const;

export interface InitialProfile {
  label?: string;
  host?: string;
  port?: number;
  username?: string;
  proxyJump?: string;
}

export interface EditorInputs {
  mode: EditorMode;
  editingHost: HostEntry | null;
  defaultFolderId: string | null;
  defaultProtocol: Protocol;
  initialProfile?: InitialProfile;
  initialAuthType?: AuthType;
}

export interface HostForm {
  protocol: Protocol;
  host: string;
  port: string;
  username: string;
  authType: AuthType;
  password: string;
  passphrase: string;
  clearPassword: boolean;
  clearPassphrase: boolean;
  privateKeyPath: string;
  ftpsImplicit: boolean;
  label: string;
  folderId: string;
  defaultRemoteDir: string;
  colorTag: string;
  jumpText: string;
  jumpEnabled: boolean;
  moreOpen: boolean;
  customRoute: boolean;
}

export function defaultPortText(protocol: Protocol, ftpsImplicit: boolean): string {
  if (protocol === "ssh") return "22";
  return protocol === "ftps" && ftpsImplicit ? "990" : "21";
}

export function defaultColor(protocol: Protocol): string {
  if (protocol === "ftps") return "#34d399";
  if (protocol === "ftp") return "#fbbf24";
  return "#38bdf8";
}

/** A route text worth keeping: trimmed, not empty and not "none". */
export function usableRoute(text: string | null | undefined): string {
  const route = text?.trim() ?? "";
  return route === "" || route.toLowerCase() === "none" ? "" : route;
}

export function initialForm(inputs: EditorInputs): HostForm {
  const edited = inputs.mode === "host" ? inputs.editingHost : null;
  const profile = inputs.initialProfile;
  const protocol = edited?.protocol ?? inputs.defaultProtocol;
  const ftpsImplicit = edited?.ftpsImplicit ?? false;
  const jumpText = usableRoute(edited ? edited.proxyJump : profile?.proxyJump);
  const authType: AuthType = edited?.authType ?? inputs.initialAuthType ?? (profile ? "agent" : "password");
  const port = edited?.port ?? profile?.port;
  return {
    protocol,
    host: edited?.host ?? profile?.host ?? "",
    port: port !== undefined ? String(port) : defaultPortText(protocol, ftpsImplicit),
    username: edited?.username ?? profile?.username ?? "",
    authType,
    password: "",
    passphrase: "",
    clearPassword: false,
    clearPassphrase: false,
    privateKeyPath: edited?.privateKeyPath ?? "",
    ftpsImplicit,
    label: edited?.label ?? profile?.label ?? "",
    folderId: edited ? (edited.folderId ?? "") : (inputs.defaultFolderId ?? ""),
    defaultRemoteDir: edited?.defaultRemoteDir ?? "",
    colorTag: edited?.colorTag ? edited.colorTag : defaultColor(protocol),
    jumpText,
    jumpEnabled: jumpText !== "",
    moreOpen: jumpText !== "",
    customRoute: false,
  };
}

/** A protocol change replaces the port only while it is still the old protocol's default. */
export function withProtocol(form: HostForm, protocol: Protocol): HostForm {
  const keepPort = form.port !== defaultPortText(form.protocol, form.ftpsImplicit);
  return { ...form, protocol, port: keepPort ? form.port : defaultPortText(protocol, form.ftpsImplicit) };
}

export function withImplicitTls(form: HostForm, ftpsImplicit: boolean): HostForm {
  const keepPort = form.port !== defaultPortText(form.protocol, form.ftpsImplicit);
  return { ...form, ftpsImplicit, port: keepPort ? form.port : defaultPortText(form.protocol, ftpsImplicit) };
}

/** ASCII-only lower-casing, the way saved aliases are compared. */
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const ALIAS_PATTERN = /^[\p{L}\p{N}._-]+$/u;

/**
 * Saved SSH hosts that can be named as a jump: an alias-shaped label, not "none", shared by no
 * other such host (ignoring ASCII case), and never the host being edited.
 */
export function jumpCandidates(hosts: readonly HostEntry[], editingId: string | null): HostEntry[] {
  const eligible = hosts.filter(
    (host) => host.protocol === "ssh" && ALIAS_PATTERN.test(host.label) && asciiLower(host.label) !== "none",
  );
  const uses = new Map<string, number>();
  for (const host of eligible) uses.set(asciiLower(host.label), (uses.get(asciiLower(host.label)) ?? 0) + 1);
  return eligible.filter((host) => uses.get(asciiLower(host.label)) === 1 && host.id !== editingId);
}

/** The jump selector's value: "custom", a candidate's id, or "" (nothing chosen yet). */
export function jumpSelectorValue(form: HostForm, candidates: readonly HostEntry[]): string {
  const text = usableRoute(form.jumpText);
  const match = candidates.find((host) => asciiLower(host.label) === asciiLower(text));
  if (form.customRoute) return "custom";
  if (text !== "" && !match) return "custom";
  return match?.id ?? "";
}

export type FormField = "host" | "username" | "port" | "jump";

export interface FormProblem {
  field: FormField;
  message: "errHostRequired" | "errUserRequired" | "errPortInvalid" | "jumpRequired";
}

export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

/** The first failing field, or null when the form can be sent. A jump route is otherwise left
 * to the backend, which normalises and checks it on save. */
export function validateForm(form: HostForm, mode: EditorMode): FormProblem | null {
  if (form.host.trim() === "") return { field: "host", message: "errHostRequired" };
  if (form.username.trim() === "") return { field: "username", message: "errUserRequired" };
  if (parsePort(form.port) === null) return { field: "port", message: "errPortInvalid" };
  if (mode === "host" && form.protocol === "ssh" && form.jumpEnabled) {
    if (usableRoute(form.jumpText) === "") return { field: "jump", message: "jumpRequired" };
  }
  return null;
}

function effectiveAuth(form: HostForm): AuthType {
  return form.protocol === "ssh" ? form.authType : "password";
}

/** What "Save" sends; the form must have passed `validateForm`. */
export function savePayload(
  form: HostForm,
  editingHost: HostEntry | null,
  folders: readonly FolderEntry[],
): SaveHostPayload {
  const authType = effectiveAuth(form);
  const folder = folders.find((entry) => entry.id === form.folderId) ?? null;
  const group = folder
    ? folder.name
    : editingHost && editingHost.folderId === null && editingHost.group
      ? editingHost.group
      : DEFAULT_GROUP;
  const host = form.host.trim();
  const payload: SaveHostPayload = {
    id: editingHost?.id ?? null,
    label: form.label.trim() !== "" ? form.label.trim() : host,
    group,
    folderId: folder?.id ?? null,
    protocol: form.protocol,
    host,
    port: parsePort(form.port) ?? 0,
    username: form.username.trim(),
    authType,
    clearPassword: form.clearPassword,
    clearPassphrase: form.clearPassphrase,
    proxyJump: form.protocol === "ssh" && form.jumpEnabled ? form.jumpText.trim() : "",
    colorTag: form.colorTag,
    ftpsImplicit: form.protocol === "ftps" && form.ftpsImplicit,
  };
  if (authType === "password" && form.password !== "") payload.password = form.password;
  if (authType === "key" && form.passphrase !== "") payload.passphrase = form.passphrase;
  if (form.privateKeyPath !== "") payload.privateKeyPath = form.privateKeyPath;
  if (form.defaultRemoteDir.trim() !== "") payload.defaultRemoteDir = form.defaultRemoteDir.trim();
  return payload;
}

/** What "Connect Now" hands the tab store; nothing of it is saved. */
export function quickConfig(form: HostForm): QuickConnectConfig {
  const authType = effectiveAuth(form);
  const config: QuickConnectConfig = {
    protocol: form.protocol,
    host: form.host.trim(),
    port: parsePort(form.port) ?? 0,
    username: form.username.trim(),
    authType,
    ftpsImplicit: form.protocol === "ftps" && form.ftpsImplicit,
  };
  if (authType === "password" && form.password !== "") config.password = form.password;
  if (authType === "key" && form.passphrase !== "") config.passphrase = form.passphrase;
  if (authType === "key" && form.privateKeyPath !== "") config.privateKeyPath = form.privateKeyPath;
  return config;
}
