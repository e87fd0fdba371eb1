// Command packs: the file format and its validation, the stored list, shell quoting of parameter
// values and the command line a prepared command becomes. Everything a pack file says is checked
// before it is shown or stored; a value typed for a parameter can only ever be one shell word.

export const PACKS_STORAGE_KEY = "tarnwick_command_packs_v1";
export const MAX_PACKS = 12;
export const MAX_PACK_FILE_BYTES = 65_536;
export const MAX_STORED_PACKS_CHARS = MAX_PACK_FILE_BYTES * MAX_PACKS;
export const MAX_COMMANDS = 30;
export const MAX_ARGS = 40;
export const MAX_PARAMETERS = 8;
export const MAX_COMMAND_LINE = 2048;
export const MAX_VALUE_CHARS = 256;

export interface PackParameter {
  name: string;
  label: string;
  defaultValue?: string;
}

export interface PackCommand {
  name: string;
  description: string;
  command: string;
  args: string[];
  parameters: PackParameter[];
}

export interface CommandPack {
  version: 1;
  name: string;
  commands: PackCommand[];
}

export type PackCheck = { ok: true; pack: CommandPack } | { ok: false; error: "invalidFile" } | { ok: false; error: "invalidCommand"; index: number };

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/;
const EXECUTABLE = /^[./]*[A-Za-z0-9_][A-Za-z0-9_.+/-]*$/;
const PARAMETER_NAME = /^[A-Za-z_][A-Za-z0-9_]{0,31}$/;
const PLACEHOLDER = /^\{\{([A-Za-z_][A-Za-z0-9_]{0,31})\}\}$/;
const SAFE_WORD = /^[A-Za-z0-9_.,/:@%+=-]+$/;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function chars(text: string): number {
  return [...text].length;
}

/** A string with no control characters and at most `max` characters. */
function isText(value: unknown, max: number): value is string {
  return typeof value === "string" && !CONTROL.test(value) && chars(value) <= max;
}

function isFilledText(value: unknown, max: number): value is string {
  return isText(value, max) && value.trim() !== "";
}

export function placeholderName(arg: string): string | null {
  return PLACEHOLDER.exec(arg)?.[1] ?? null;
}

function checkCommand(value: unknown): PackCommand | null {
  if (!isRecord(value)) return null;
  const { name, description, command } = value;
  if (!isFilledText(name, 40) || !isFilledText(description, 200) || !isFilledText(command, 160)) return null;
  if (!EXECUTABLE.test(command)) return null;

  const rawArgs = value.args ?? [];
  if (!Array.isArray(rawArgs) || rawArgs.length > MAX_ARGS) return null;
  const args: string[] = [];
  const used = new Set<string>();
  for (const arg of rawArgs) {
    if (!isText(arg, 512)) return null;
    const placeholder = placeholderName(arg);
    if (placeholder !== null) used.add(placeholder);
    else if (arg.includes("{{") || arg.includes("}}")) return null;
    args.push(arg);
  }
  if (command.length + args.join(" ").length > MAX_COMMAND_LINE) return null;

  const rawParameters = value.parameters ?? [];
  if (!Array.isArray(rawParameters) || rawParameters.length > MAX_PARAMETERS) return null;
  const parameters: PackParameter[] = [];
  const declared = new Set<string>();
  for (const p of rawParameters) {
    if (!isRecord(p)) return null;
    if (typeof p.name !== "string" || !PARAMETER_NAME.test(p.name) || declared.has(p.name)) return null;
    if (!isFilledText(p.label, 50)) return null;
    if (p.defaultValue !== undefined && !isFilledText(p.defaultValue, MAX_VALUE_CHARS)) return null;
    declared.add(p.name);
    parameters.push({ name: p.name, label: p.label.trim(), ...(p.defaultValue !== undefined ? { defaultValue: p.defaultValue } : {}) });
  }
  if (declared.size !== used.size || [...used].some((n) => !declared.has(n))) return null;
  return { name: name.trim(), description: description.trim(), command, args, parameters };
}

/** Validates a parsed pack and gives its normalised form; unknown keys are dropped. */
export function checkPack(value: unknown): PackCheck {
  if (!isRecord(value) || value.version !== 1 || !isFilledText(value.name, 60)) return { ok: false, error: "invalidFile" };
  const list = value.commands;
  if (!Array.isArray(list) || list.length < 1 || list.length > MAX_COMMANDS) return { ok: false, error: "invalidFile" };
  const commands: PackCommand[] = [];
  const names = new Set<string>();
  for (let i = 0; i < list.length; i += 1) {
    const command = checkCommand(list[i]);
    if (!command || names.has(command.name.toLowerCase())) return { ok: false, error: "invalidCommand", index: i + 1 };
    names.add(command.name.toLowerCase());
    commands.push(command);
  }
  return { ok: true, pack: { version: 1, name: value.name.trim(), commands } };
}

/** Reads a picked file's bytes as a pack. */
export function readPackFile(bytes: Uint8Array): PackCheck {
  if (bytes.length > MAX_PACK_FILE_BYTES) return { ok: false, error: "invalidFile" };
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return { ok: false, error: "invalidFile" };
  }
  if (new TextEncoder().encode(text).length > MAX_PACK_FILE_BYTES) return { ok: false, error: "invalidFile" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, error: "invalidFile" };
  }
  return checkPack(parsed);
}

/** The stored packs; anything unreadable gives none, invalid packs are dropped. */
export function loadStoredPacks(raw: string | null): CommandPack[] {
  if (raw === null || raw.length > MAX_STORED_PACKS_CHARS) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.slice(0, MAX_PACKS).reduce<CommandPack[]>((packs, value) => {
      const check = checkPack(value);
      return check.ok ? withPack(packs, check.pack) : packs;
    }, []);
  } catch {
    return [];
  }
}

/** The list with a pack replacing the one of the same name (any letter case) in place, or appended. */
export function withPack(packs: readonly CommandPack[], pack: CommandPack): CommandPack[] {
  const at = packs.findIndex((p) => p.name.toLowerCase() === pack.name.toLowerCase());
  if (at < 0) return [...packs, pack];
  return packs.map((p, i) => (i === at ? pack : p));
}

export function canSavePack(packs: readonly CommandPack[], pack: CommandPack): boolean {
  return packs.some((p) => p.name.toLowerCase() === pack.name.toLowerCase()) || packs.length < MAX_PACKS;
}

/** One shell word: safe text as it is, anything else in single quotes. */
export function shellQuote(text: string): string {
  if (SAFE_WORD.test(text)) return text;
  return `'${text.replace(/'/g, "'\\''")}'`;
}

export function displayLine(command: PackCommand): string {
  return [command.command, ...command.args.map((a) => (placeholderName(a) !== null ? a : shellQuote(a)))].join(" ");
}

export function isValidParameterValue(value: string | undefined): value is string {
  return value !== undefined && value.trim() !== "" && isText(value, MAX_VALUE_CHARS);
}

/** The quick-command rule a command line must pass before it may be typed into a pane. */
export function isValidQuickCommand(name: string, command: string): boolean {
  return name.trim() !== "" && command.trim() !== "" && command.length <= MAX_COMMAND_LINE && !CONTROL.test(command);
}

/** The command line of a prepared command, or null while a value is missing or unfit. */
export function commandLine(command: PackCommand, values: Readonly<Record<string, string>>): string | null {
  for (const p of command.parameters) if (!isValidParameterValue(values[p.name])) return null;
  const words = command.args.map((arg) => {
    const name = placeholderName(arg);
    return shellQuote(name !== null ? values[name]! : arg);
  });
  const line = [command.command, ...words].join(" ");
  return isValidQuickCommand(command.name, line) ? line : null;
}

export function initialValues(command: PackCommand): Record<string, string> {
  return Object.fromEntries(command.parameters.map((p) => [p.name, p.defaultValue ?? ""]));
}

/** Packs with the commands that match a search; packs without a match are left out. */
export function searchPacks(packs: readonly CommandPack[], search: string): { pack: CommandPack; commands: PackCommand[] }[] {
  const needle = search.trim().toLowerCase();
  return packs
    .map((pack) => ({
      pack,
      commands: pack.commands.filter((c) =>
        [pack.name, c.name, c.description, displayLine(c)].join(" ").toLowerCase().includes(needle),
      ),
    }))
    .filter((entry) => entry.commands.length > 0);
}
