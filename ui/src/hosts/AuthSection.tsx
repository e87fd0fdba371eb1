// The host editor's authentication section: the SSH method, and the password, key file and
// passphrase it asks for. A secret the library already stores shows as stored and can be kept,
// replaced or cleared.

import type { AuthType, HostEntry } from "../bridge";
import { Field } from "../components/Field";
import { useDictionary } from "../stores/useDictionary";
import { SecretField, Section } from "./editorFields";
import type { HostForm } from "./hostForm";

const AUTH_TYPES: readonly AuthType[] = ["password", "key", "agent", "interactive"];

interface AuthSectionProps {
  form: HostForm;
  /** The host being edited; null for a new host or a quick connection, which store no secrets yet. */
  stored: HostEntry | null;
  change(update: (current: HostForm) => HostForm): void;
  onBrowseKey(): void;
}

export function AuthSection({ form, stored, change, onBrowseKey }: AuthSectionProps) {
  const text = useDictionary().hostEditor;
  const hasPassword = stored?.hasPassword === true;
  const hasPassphrase = stored?.hasPassphrase === true;
  return (
    <Section title={text.authenticationSection}>
      {form.protocol === "ssh" ? (
        <Field label={text.authMethod}>
          <select
            className="kx-select w-full"
            value={form.authType}
            onChange={(event) => change((current) => ({ ...current, authType: event.target.value as AuthType }))}
            data-testid="host-editor-auth"
          >
            {AUTH_TYPES.map((type) => (
              <option key={type} value={type}>
                {type === "password"
                  ? text.authPassword
                  : type === "key"
                    ? text.authKey
                    : type === "agent"
                      ? text.authAgent
                      : text.authInteractive}
              </option>
            ))}
          </select>
        </Field>
      ) : null}
      {form.protocol !== "ssh" || form.authType === "password" ? (
        <SecretField
          label={text.password}
          value={form.password}
          stored={hasPassword}
          clearing={form.clearPassword}
          placeholder={hasPassword ? text.passwordSavedPlaceholder : text.passwordPlaceholder}
          clearingPlaceholder={text.passwordClearedNotice}
          clearLabel={text.clearSavedPassword}
          keepLabel={text.keepSavedSecret}
          onChange={(value) => change((current) => ({ ...current, password: value, clearPassword: false }))}
          onToggleClear={() =>
            change((current) => ({ ...current, password: "", clearPassword: !current.clearPassword }))
          }
          testId="host-editor-password"
        />
      ) : null}
      {form.protocol === "ssh" && form.authType === "key" ? (
        <>
          <Field label={text.privateKeyFile}>
            <div className="flex gap-2">
              <input
                className="kx-field"
                value={form.privateKeyPath}
                autoComplete="off"
                spellCheck={false}
                onChange={(event) => change((current) => ({ ...current, privateKeyPath: event.target.value }))}
                data-testid="host-editor-key-path"
              />
              <button type="button" className="kx-btn" onClick={onBrowseKey} data-testid="host-editor-browse">
                {text.browse}
              </button>
            </div>
          </Field>
          <SecretField
            label={text.passphrase}
            value={form.passphrase}
            stored={hasPassphrase}
            clearing={form.clearPassphrase}
            placeholder={hasPassphrase ? text.passwordSavedPlaceholder : text.passphrasePlaceholder}
            clearingPlaceholder={text.secretRemovedOnSave}
            clearLabel={text.clearSavedPassphrase}
            keepLabel={text.keepSavedSecret}
            onChange={(value) => change((current) => ({ ...current, passphrase: value, clearPassphrase: false }))}
            onToggleClear={() =>
              change((current) => ({ ...current, passphrase: "", clearPassphrase: !current.clearPassphrase }))
            }
            testId="host-editor-passphrase"
          />
        </>
      ) : null}
      {form.protocol === "ssh" && form.authType === "agent" ? <p className="text-[12px] text-kx-text-3">{text.agentHelp}</p> : null}
      {form.protocol === "ssh" && form.authType === "interactive" ? (
        <p className="text-[12px] text-kx-text-3">{text.interactiveHelp}</p>
      ) : null}
    </Section>
  );
}
