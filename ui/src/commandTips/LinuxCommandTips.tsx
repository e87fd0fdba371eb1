// The Linux commands dialog: built-in read-only tips by category with a search, and command packs
// imported from JSON files, prepared with parameters and inserted (without Enter) into the active
// SSH pane. Loaded as its own chunk.

import { useMemo, useRef, useState, type ChangeEvent } from "react";
import { activePaneKey, paneFromKey, type ActivePane } from "../stores/activePane";
import { copyToClipboard } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { readStored } from "../lib/storage";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { getPaneInput } from "../terminal/paneRegistries";
import {
  canSavePack,
  commandLine,
  displayLine,
  initialValues,
  loadStoredPacks,
  MAX_PACK_FILE_BYTES,
  MAX_PACKS,
  MAX_VALUE_CHARS,
  PACKS_STORAGE_KEY,
  readPackFile,
  searchPacks,
  withPack,
  type CommandPack,
  type PackCommand,
} from "./packs";
import { COMMAND_CATEGORIES, COMMAND_TIPS, COMPONENT_CATEGORIES, searchTips, TIP_CATEGORIES, type CategoryChoice, type ComponentCategory } from "./tips";

export interface LinuxCommandTipsProps {
  onClose(): void;
  initialSearch?: string;
}

interface Prepared {
  command: PackCommand;
  target: ActivePane & { sessionId: string } | null;
  values: Record<string, string>;
}

type Message = { kind: "status" | "error"; text: string } | null;

function storePacks(packs: CommandPack[]): boolean {
  try {
    localStorage.setItem(PACKS_STORAGE_KEY, JSON.stringify(packs));
    return true;
  } catch {
    return false;
  }
}

function selectText(element: HTMLElement | null): void {
  if (!element) return;
  const range = document.createRange();
  range.selectNodeContents(element);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

function sshTarget(pane: ActivePane | null): (ActivePane & { sessionId: string }) | null {
  if (!pane || pane.protocol !== "ssh" || pane.sessionId === null) return null;
  return { ...pane, sessionId: pane.sessionId };
}

export default function LinuxCommandTips({ onClose, initialSearch = "" }: LinuxCommandTipsProps) {
  const dict = useDictionary();
  const t = dict.linuxCommandTips;
  const p = dict.commandPacks;
  const locale = useLocaleThemeStore((s) => s.resolvedLocale);
  const active = paneFromKey(useTabStore(activePaneKey));
  const broadcast = useTabStore((s) => s.broadcastEnabled);

  const [view, setView] = useState<"tips" | "packs">("tips");
  const [category, setCategory] = useState<CategoryChoice>("all");
  const [search, setSearch] = useState(initialSearch);
  const [copyStatus, setCopyStatus] = useState<"copied" | "manual" | null>(null);
  const [packs, setPacks] = useState<CommandPack[]>(() => loadStoredPacks(readStored(PACKS_STORAGE_KEY)));
  const [message, setMessage] = useState<Message>(null);
  const [preview, setPreview] = useState<CommandPack | null>(null);
  const [prepared, setPrepared] = useState<Prepared | null>(null);
  const [busy, setBusy] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  const tips = useMemo(() => searchTips(COMMAND_TIPS, category, search), [category, search]);
  const packMatches = useMemo(() => searchPacks(packs, search), [packs, search]);

  function chooseCategory(next: CategoryChoice) {
    if (view === "packs") setSearch("");
    setView("tips");
    setCategory(next);
    setCopyStatus(null);
  }

  function showPacks() {
    if (view === "tips") setSearch("");
    setView("packs");
  }

  async function onFile(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = "";
    if (!file || busy) return;
    setMessage(null);
    setPrepared(null);
    setPreview(null);
    setBusy(true);
    try {
      if (file.size > MAX_PACK_FILE_BYTES) {
        setMessage({ kind: "error", text: p.invalidFile });
        return;
      }
      const check = readPackFile(new Uint8Array(await file.arrayBuffer()));
      if (check.ok) setPreview(check.pack);
      else setMessage({ kind: "error", text: check.error === "invalidFile" ? p.invalidFile : p.invalidCommand(check.index) });
    } catch {
      setMessage({ kind: "error", text: p.invalidFile });
    } finally {
      setBusy(false);
    }
  }

  function confirmImport() {
    if (!preview || !canSavePack(packs, preview)) return;
    const next = withPack(packs, preview);
    if (!storePacks(next)) {
      setMessage({ kind: "error", text: p.storageError });
      return;
    }
    setPacks(next);
    setPreview(null);
    setMessage({ kind: "status", text: p.imported(preview.name) });
  }

  function removePack(pack: CommandPack) {
    const next = packs.filter((x) => x !== pack);
    if (!storePacks(next)) {
      setMessage({ kind: "error", text: p.storageError });
      return;
    }
    setPacks(next);
    setMessage({ kind: "status", text: p.removed(pack.name) });
  }

  async function insert() {
    if (!prepared) return;
    const line = commandLine(prepared.command, prepared.values);
    const target = prepared.target;
    const current = sshTarget(active);
    if (!line || !target || !current || current.paneId !== target.paneId || current.sessionId !== target.sessionId) return;
    setBusy(true);
    try {
      const handler = getPaneInput(target.paneId);
      const written = handler ? await handler(target.sessionId, line, false, true) : false;
      if (written) {
        onClose();
        return;
      }
      setMessage({ kind: "error", text: p.changed });
    } catch {
      setMessage({ kind: "error", text: p.sendFailed });
    } finally {
      setBusy(false);
    }
  }

  const lowerCategory = (c: ComponentCategory) => t.componentNotes[c];
  return (
    <Modal title={t.title} showTitle={false} onClose={onClose} initialFocus={searchRef} canClose={!busy} className="flex max-h-[86vh] w-[760px] max-w-[94vw] flex-col" testId="command-tips">
      <div className="flex items-center justify-between gap-2 border-b border-kx-border px-4 py-3">
        <h2 className="text-sm font-semibold">{t.title}</h2>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className="kx-btn"
            disabled={busy}
            onClick={() => {
              setView("packs");
              setSearch("");
              fileRef.current?.click();
            }}
            data-testid="command-packs-import"
          >
            {p.import}
          </button>
          <button type="button" className="kx-btn" aria-label={t.close} onClick={onClose} data-testid="command-tips-close">
            ×
          </button>
        </div>
      </div>
      <input ref={fileRef} type="file" accept=".json,application/json" hidden onChange={(e) => void onFile(e)} data-testid="command-packs-file" />

      <div className="space-y-2 border-b border-kx-border px-4 py-2">
        <input
          ref={searchRef}
          className="kx-field"
          value={search}
          placeholder={view === "tips" ? t.search : p.search}
          onChange={(e) => setSearch(e.target.value)}
          data-testid="command-tips-search"
        />
        <div className="flex flex-wrap items-center gap-1 text-xs">
          <div role="group" aria-label={t.categoryFilter} className="flex flex-wrap gap-1">
            {(["all", ...COMMAND_CATEGORIES] as CategoryChoice[]).map((c) => (
              <button key={c} type="button" className="kx-btn" aria-pressed={view === "tips" && category === c} onClick={() => chooseCategory(c)} data-testid={`command-tips-category-${c}`}>
                {t.categories[c]}
              </button>
            ))}
          </div>
          <div role="group" aria-label={t.componentFilter} className="flex flex-wrap gap-1">
            {COMPONENT_CATEGORIES.map((c) => (
              <button key={c} type="button" className="kx-btn" aria-pressed={view === "tips" && category === c} onClick={() => chooseCategory(c)} data-testid={`command-tips-category-${c}`}>
                {t.categories[c]}
              </button>
            ))}
          </div>
          <button type="button" className="kx-btn" aria-pressed={view === "packs"} onClick={showPacks} data-testid="command-packs-view">
            {p.title}
          </button>
        </div>
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3 text-sm">
        {view === "tips" ? (
          tips.length === 0 ? (
            <p className="text-kx-text-2">{t.empty}</p>
          ) : (
            TIP_CATEGORIES.filter((c) => tips.some((tip) => tip.category === c)).map((c) => (
              <section key={c} className="mb-4">
                <h3 className="mb-1 text-xs font-semibold uppercase text-kx-text-2">{t.categories[c]}</h3>
                {(COMPONENT_CATEGORIES as readonly string[]).includes(c) ? <p className="mb-2 text-xs text-kx-text-3">{lowerCategory(c as ComponentCategory)}</p> : null}
                <ul className="space-y-2">
                  {tips
                    .filter((tip) => tip.category === c)
                    .map((tip) => (
                      <TipRow key={tip.command} title={tip[locale].title} detail={tip[locale].detail} command={tip.command} copyLabel={t.copy} copyNamed={t.copyNamed(tip[locale].title)} onCopied={setCopyStatus} />
                    ))}
                </ul>
              </section>
            ))
          )
        ) : (
          <div className="space-y-3">
            {message ? (
              <p role={message.kind === "error" ? "alert" : "status"} className={message.kind === "error" ? "kx-alert text-xs" : "text-xs text-kx-emerald-text"} data-testid="command-packs-message">
                {message.text}
              </p>
            ) : null}
            {preview ? (
              <section data-testid="command-packs-preview" className="space-y-2">
                <h3 className="text-sm font-semibold">
                  {p.importPreview} · {preview.name}
                </h3>
                <p className="text-xs text-kx-text-2">{p.reviewHelp}</p>
                <ul className="space-y-2">
                  {preview.commands.map((c) => (
                    <li key={c.name} className="rounded border border-kx-border px-2 py-1.5">
                      <div className="font-medium">{c.name}</div>
                      <div className="text-xs text-kx-text-2">{c.description}</div>
                      <code className="block whitespace-pre-wrap break-all font-mono text-xs">{displayLine(c)}</code>
                      {c.parameters.length > 0 ? (
                        <div className="text-xs text-kx-text-3">
                          {p.parameters} · {c.parameters.map((x) => x.label).join(" · ")}
                        </div>
                      ) : null}
                    </li>
                  ))}
                </ul>
                {!canSavePack(packs, preview) ? <p className="kx-alert text-xs">{p.limit(MAX_PACKS)}</p> : null}
                <div className="flex justify-end gap-2">
                  <button type="button" className="kx-btn" onClick={() => setPreview(null)}>
                    {p.cancel}
                  </button>
                  <button type="button" className="kx-btn kx-btn-primary" disabled={!canSavePack(packs, preview)} onClick={confirmImport} data-testid="command-packs-save">
                    {packs.some((x) => x.name.toLowerCase() === preview.name.toLowerCase()) ? p.replace : p.importConfirm}
                  </button>
                </div>
              </section>
            ) : prepared ? (
              <PreparedView
                prepared={prepared}
                active={sshTarget(active)}
                busy={busy}
                broadcast={broadcast}
                onBack={() => setPrepared(null)}
                onValue={(name, value) => {
                  setMessage(null);
                  setPrepared({ ...prepared, values: { ...prepared.values, [name]: value } });
                }}
                onCopied={(ok) => setMessage({ kind: ok ? "status" : "error", text: ok ? t.copied : t.manual })}
                onInsert={() => void insert()}
              />
            ) : packs.length === 0 ? (
              <p className="text-kx-text-2">{p.empty}</p>
            ) : packMatches.length === 0 ? (
              <p className="text-kx-text-2">{t.empty}</p>
            ) : (
              packMatches.map(({ pack, commands }) => (
                <section key={pack.name} className="rounded border border-kx-border" data-testid="command-pack">
                  <header className="flex items-center justify-between border-b border-kx-border px-2 py-1">
                    <h3 className="text-sm font-semibold">{pack.name}</h3>
                    <button type="button" className="kx-btn text-xs" aria-label={p.remove(pack.name)} onClick={() => removePack(pack)}>
                      ×
                    </button>
                  </header>
                  <ul>
                    {commands.map((c) => (
                      <li key={c.name} className="flex items-center justify-between gap-2 px-2 py-1.5">
                        <div className="min-w-0">
                          <div className="font-medium">{c.name}</div>
                          <div className="text-xs text-kx-text-2">{c.description}</div>
                        </div>
                        <button
                          type="button"
                          className="kx-btn text-xs"
                          aria-label={p.use(c.name)}
                          onClick={() => {
                            setMessage(null);
                            setPrepared({ command: c, target: sshTarget(active), values: initialValues(c) });
                          }}
                          data-testid="command-pack-prepare"
                        >
                          {p.prepare}
                        </button>
                      </li>
                    ))}
                  </ul>
                </section>
              ))
            )}
          </div>
        )}
      </div>

      <footer className="border-t border-kx-border px-4 py-2 text-xs text-kx-text-2" data-testid="command-tips-footer">
        {view === "packs" ? p.hint : copyStatus === "copied" ? t.copied : copyStatus === "manual" ? t.manual : t.hint}
      </footer>
    </Modal>
  );
}

function TipRow(props: { title: string; detail: string; command: string; copyLabel: string; copyNamed: string; onCopied(status: "copied" | "manual"): void }) {
  const codeRef = useRef<HTMLElement>(null);
  return (
    <li className="rounded border border-kx-border px-2 py-1.5" data-testid="command-tip">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <div className="font-medium">{props.title}</div>
          <div className="text-xs text-kx-text-2">{props.detail}</div>
          <code ref={codeRef} className="mt-1 block whitespace-pre-wrap break-all font-mono text-xs" data-testid="command-tip-command">
            {props.command}
          </code>
        </div>
        <button
          type="button"
          className="kx-btn shrink-0 text-xs"
          aria-label={props.copyNamed}
          onClick={() =>
            void copyToClipboard(props.command).then((ok) => {
              if (!ok) selectText(codeRef.current);
              props.onCopied(ok ? "copied" : "manual");
            })
          }
        >
          {props.copyLabel}
        </button>
      </div>
    </li>
  );
}

function PreparedView(props: {
  prepared: Prepared;
  active: (ActivePane & { sessionId: string }) | null;
  busy: boolean;
  broadcast: boolean;
  onBack(): void;
  onValue(name: string, value: string): void;
  onCopied(ok: boolean): void;
  onInsert(): void;
}) {
  const dict = useDictionary();
  const p = dict.commandPacks;
  const { prepared, active } = props;
  const line = commandLine(prepared.command, prepared.values);
  const codeRef = useRef<HTMLElement>(null);
  const target = prepared.target;
  const stillActive = target !== null && active !== null && active.paneId === target.paneId && active.sessionId === target.sessionId;
  const status = target === null ? p.noTarget : stillActive ? p.checkTarget : p.changed;
  return (
    <section className="space-y-2" data-testid="command-pack-prepared">
      <button type="button" className="kx-btn text-xs" onClick={props.onBack}>
        {p.back}
      </button>
      <div className="font-medium">{prepared.command.name}</div>
      <div className="text-xs text-kx-text-2">{prepared.command.description}</div>
      {prepared.command.parameters.map((param) => (
        <label key={param.name} className="block text-xs">
          <span className="text-kx-text-2">{param.label}</span>
          <input
            className="kx-field mt-1"
            maxLength={MAX_VALUE_CHARS}
            spellCheck={false}
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            value={prepared.values[param.name] ?? ""}
            onChange={(e) => props.onValue(param.name, e.target.value)}
            data-testid={`command-pack-param-${param.name}`}
          />
        </label>
      ))}
      <div className="text-xs text-kx-text-2">{p.commandPreview}</div>
      <code ref={codeRef} className="block whitespace-pre-wrap break-all rounded border border-kx-border bg-kx-pane px-2 py-1 font-mono text-xs" data-testid="command-pack-line">
        {line ?? displayLine(prepared.command)}
      </code>
      {line === null ? <p className="text-xs text-kx-amber-text">{p.fillParameters}</p> : null}
      {target ? (
        <p className="text-xs text-kx-text-2" data-testid="command-pack-target">
          {p.target} · {target.title}
          {target.subtitle ? ` · ${target.subtitle}` : ""}
        </p>
      ) : null}
      <p className="text-xs text-kx-text-3" data-testid="command-pack-status">{status}</p>
      <div className="flex justify-end gap-2">
        <button
          type="button"
          className="kx-btn"
          disabled={line === null || props.busy}
          onClick={() =>
            void copyToClipboard(line ?? "").then((ok) => {
              if (!ok) selectText(codeRef.current);
              props.onCopied(ok);
            })
          }
          data-testid="command-pack-copy"
        >
          {dict.linuxCommandTips.copy}
        </button>
        <button type="button" className="kx-btn kx-btn-primary" disabled={line === null || !stillActive || props.busy} onClick={props.onInsert} data-testid="command-pack-insert">
          {props.broadcast ? p.pauseAndInsert : p.insert}
        </button>
      </div>
    </section>
  );
}
