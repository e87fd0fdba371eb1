// The settings dialog: five sections in a navigation column, every control applying at once.
// Loaded on demand as its own chunk.

import { FolderOpen, KeyRound, Palette, Plug, SquareTerminal, X, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { settingsApi } from "../bridge/settingsApi";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { AppearanceSection } from "./AppearanceSection";
import { ConnectionSection } from "./ConnectionSection";
import { FilesSection } from "./FilesSection";
import { SshPreferencesFlight, type SshPreferencesState } from "./sshPreferencesFlight";
import { TerminalSection } from "./TerminalSection";
import { VaultSection } from "./VaultSection";

export const SETTINGS_SECTIONS = ["terminal", "connection", "appearance", "files", "vault"] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

const ICONS: Record<SettingsSection, LucideIcon> = {
  terminal: SquareTerminal,
  connection: Plug,
  appearance: Palette,
  files: FolderOpen,
  vault: KeyRound,
};

export default function AppearanceSettings({ onClose }: { onClose(): void }) {
  const t = useDictionary();
  const closeRef = useRef<HTMLButtonElement>(null);
  const [section, setSection] = useState<SettingsSection>("terminal");
  const [ssh, setSsh] = useState<SshPreferencesState>({ preferences: null, busy: false, error: null });
  const [flight] = useState(() => new SshPreferencesFlight(settingsApi, setSsh));
  const sshRequested = useRef(false);

  useEffect(() => () => flight.close(), [flight]);
  useEffect(() => {
    // Loaded the first time the section is shown while the dialog is open.
    if (section !== "connection" || sshRequested.current) return;
    sshRequested.current = true;
    void flight.load();
  }, [section, flight]);

  const labels: Record<SettingsSection, string> = {
    terminal: t.clientSettings.terminal,
    connection: t.clientSettings.connection,
    appearance: t.clientSettings.appearance,
    files: t.clientSettings.files,
    vault: t.settingsDialog.vault,
  };

  return (
    <Modal
      title={t.appearanceSettings.title}
      onClose={onClose}
      initialFocus={closeRef}
      showTitle={false}
      className="flex h-[min(680px,calc(100vh-48px))] w-full max-w-[860px] flex-col"
      testId="settings-dialog"
    >
      <div className="flex items-center justify-between border-b border-kx-border-subtle px-5 py-3">
        <p aria-hidden="true" className="text-[15px] font-semibold">
          {t.appearanceSettings.title}
        </p>
        <button
          ref={closeRef}
          type="button"
          className="kx-icon-btn"
          aria-label={t.appearanceSettings.close}
          title={t.appearanceSettings.close}
          onClick={onClose}
          data-testid="settings-close"
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="flex min-h-0 flex-1">
        <nav className="flex w-[190px] shrink-0 flex-col gap-1 border-r border-kx-border-subtle p-3" aria-label={t.appearanceSettings.title}>
          {SETTINGS_SECTIONS.map((id) => {
            const Icon = ICONS[id];
            return (
              <button
                key={id}
                type="button"
                aria-current={section === id ? "page" : undefined}
                onClick={() => setSection(id)}
                className={`flex items-center gap-2 rounded-lg px-2.5 py-2 text-left text-[13px] ${section === id ? "bg-kx-sky-bg text-kx-sky-text" : "text-kx-text-2 hover:bg-kx-hover"}`}
                data-testid={`settings-nav-${id}`}
              >
                <Icon size={15} aria-hidden="true" />
                {labels[id]}
              </button>
            );
          })}
          <p className="mt-auto px-2.5 text-[11px] text-kx-text-3">{t.clientSettings.local}</p>
        </nav>
        <div className="min-w-0 flex-1 overflow-y-auto px-6 pb-6 pt-4 text-[13px]" data-testid={`settings-section-${section}`}>
          <h2 className="text-[15px] font-semibold">{labels[section]}</h2>
          {section === "terminal" ? <TerminalSection /> : null}
          {section === "connection" ? <ConnectionSection flight={flight} ssh={ssh} /> : null}
          {section === "appearance" ? <AppearanceSection /> : null}
          {section === "files" ? <FilesSection /> : null}
          {section === "vault" ? <VaultSection /> : null}
        </div>
      </div>
    </Modal>
  );
}
