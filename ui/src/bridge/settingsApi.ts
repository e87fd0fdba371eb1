// The settings dialog's backend calls: SSH preferences, key generation and the encrypted backup.

import { call } from "./commands";
import type { SshPreferences } from "./types";
import { openDialog } from "./window";

export const settingsApi = {
  getSshPreferences: () => call("get_ssh_preferences"),
  saveSshPreferences: (preferences: SshPreferences) =>
    call("save_ssh_preferences", { preferences }),
  generateSshKeypair: (name: string, passphrase: string | null) =>
    call("generate_ssh_keypair", { name, passphrase }),
  /** False when the user cancelled the save dialog. */
  exportEncryptedBackup: (passphrase: string) => call("export_encrypted_backup", { passphrase }),
  /** Null when the user cancelled the open dialog. */
  importEncryptedBackup: (passphrase: string) =>
    call("import_encrypted_backup", { passphrase }),
  /** The native folder dialog: the chosen path, or null when cancelled. */
  pickFolder: async (title: string): Promise<string | null> => {
    const picked = await openDialog({ directory: true, multiple: false, title });
    return typeof picked === "string" ? picked : null;
  },
};

export type SettingsApi = typeof settingsApi;
