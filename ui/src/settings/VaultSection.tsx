// The Keys & Backup section: the Ed25519 key generator and the encrypted backup of the library.

import { useState } from "react";
import { errorText } from "../bridge/errors";
import { settingsApi } from "../bridge/settingsApi";
import type { GeneratedKeypair } from "../bridge/types";
import { writeClipboard } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useMounted } from "./useMounted";

const MIN_BACKUP_PASSPHRASE = 6;

export function VaultSection() {
  return (
    <div className="flex flex-col gap-4 py-3">
      <KeyGenerator />
      <BackupPanel />
    </div>
  );
}

function KeyGenerator() {
  const s = useDictionary().settingsDialog;
  const mounted = useMounted();
  const [name, setName] = useState("id_ed25519_tarnwick");
  const [passphrase, setPassphrase] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<GeneratedKeypair | null>(null);
  const [copied, setCopied] = useState(false);

  async function generate() {
    setError(null);
    setCopied(false);
    setRunning(true);
    try {
      const generated = await settingsApi.generateSshKeypair(name, passphrase === "" ? null : passphrase);
      if (!mounted.current) return;
      setResult(generated);
      setPassphrase("");
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) setRunning(false);
    }
  }

  async function copy(line: string) {
    const failure = await writeClipboard(line);
    if (!mounted.current) return;
    if (failure === null) setCopied(true);
    else setError(failure);
  }

  return (
    <section className="rounded-xl border border-kx-border bg-kx-card p-4" data-testid="settings-keygen">
      <p className="text-[13px] font-semibold">{s.keyTitle}</p>
      <p className="mt-1 text-xs text-kx-text-3">{s.keyText}</p>
      <div className="mt-3 grid grid-cols-2 gap-2">
        <input
          className="kx-field"
          value={name}
          placeholder="id_ed25519_prod"
          aria-label={s.keyName}
          onChange={(event) => setName(event.target.value)}
          data-testid="settings-key-name"
        />
        <input
          className="kx-field"
          type="password"
          value={passphrase}
          placeholder={s.keyPassphrase}
          aria-label={s.keyPassphrase}
          autoComplete="new-password"
          onChange={(event) => setPassphrase(event.target.value)}
          data-testid="settings-key-passphrase"
        />
      </div>
      <button
        type="button"
        className="kx-btn kx-btn-primary mt-3"
        disabled={running || name.trim() === ""}
        onClick={() => void generate()}
        data-testid="settings-key-generate"
      >
        {running ? s.generating : s.generate}
      </button>
      {error ? (
        <p role="alert" className="kx-alert mt-3" data-testid="settings-key-error">
          {error}
        </p>
      ) : null}
      {result ? (
        <div className="mt-3 flex flex-col gap-2 text-xs" data-testid="settings-key-result">
          <div className="flex items-center justify-between gap-2">
            <code className="truncate text-kx-text-2" data-testid="settings-key-path">
              {result.privateKeyPath}
            </code>
            <button
              type="button"
              className="kx-btn shrink-0"
              onClick={() => void copy(result.publicKey)}
              data-testid="settings-key-copy"
            >
              {copied ? s.copied : s.copyPublicKey}
            </button>
          </div>
          <code
            className="block break-all rounded-lg bg-kx-input p-2 text-kx-text-2"
            data-testid="settings-key-public"
          >
            {result.publicKey}
          </code>
        </div>
      ) : null}
    </section>
  );
}

interface BackupMessage {
  text: string;
  error: boolean;
}

function BackupPanel() {
  const s = useDictionary().settingsDialog;
  const mounted = useMounted();
  const [passphrase, setPassphrase] = useState("");
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<BackupMessage | null>(null);
  // Characters as the user typed them, not UTF-16 units and not trimmed.
  const disabled = running || Array.from(passphrase).length < MIN_BACKUP_PASSPHRASE;

  async function run(work: () => Promise<BackupMessage | null>) {
    setMessage(null);
    setRunning(true);
    try {
      const done = await work();
      if (mounted.current) setMessage(done);
    } catch (failure) {
      if (mounted.current) setMessage({ text: errorText(failure), error: true });
    } finally {
      if (mounted.current) setRunning(false);
    }
  }

  const exportBackup = () =>
    run(async () => ((await settingsApi.exportEncryptedBackup(passphrase)) ? { text: s.exported, error: false } : null));

  const restoreBackup = () =>
    run(async () => {
      const summary = await settingsApi.importEncryptedBackup(passphrase);
      if (!summary) return null;
      await useHostLibrary.getState().fetchHosts();
      return {
        text: s.restored(summary.foldersImported, summary.hostsImported, summary.hostsSkipped),
        error: false,
      };
    });

  return (
    <section className="rounded-xl border border-kx-border bg-kx-card p-4" data-testid="settings-backup">
      <p className="text-[13px] font-semibold">{s.backupTitle}</p>
      <p className="mt-1 text-xs text-kx-text-3">{s.backupText}</p>
      <input
        className="kx-field mt-3"
        type="password"
        value={passphrase}
        placeholder={s.backupPassphrase}
        aria-label={s.backupPassphrase}
        autoComplete="off"
        onChange={(event) => setPassphrase(event.target.value)}
        data-testid="settings-backup-passphrase"
      />
      <div className="mt-3 flex flex-wrap gap-2">
        <button
          type="button"
          className="kx-btn kx-btn-primary"
          disabled={disabled}
          onClick={() => void exportBackup()}
          data-testid="settings-backup-export"
        >
          {s.exportBackup}
        </button>
        <button
          type="button"
          className="kx-btn"
          disabled={disabled}
          onClick={() => void restoreBackup()}
          data-testid="settings-backup-import"
        >
          {s.restoreBackup}
        </button>
      </div>
      {message ? (
        <p
          role={message.error ? "alert" : "status"}
          className={message.error ? "kx-alert mt-3" : "mt-3 text-xs text-kx-emerald-text"}
          data-testid="settings-backup-message"
        >
          {message.text}
        </p>
      ) : null}
    </section>
  );
}
