// One form for a new host, an edited host and a quick connection. Host modes save through the
// host library (and may open the host at once); quick mode hands a configuration to the tab store
// and saves nothing. Stored secrets are never sent to the page: the form only knows that one is
// stored, and can keep, replace or clear it.

import { ArrowRight, ChevronDown, ChevronRight, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode, type RefObject } from "react";
import { backendApi, errorText, openDialog, type AuthType, type HostEntry, type Protocol } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { addressLabel, folderPaths } from "../models/hostDisplay";
import {
  ACCENT_COLORS,
  initialForm,
  jumpCandidates,
  jumpSelectorValue,
  quickConfig,
  ROUTE_MAX_CHARS,
  savePayload,
  SECRET_MAX_CHARS,
  validateForm,
  withImplicitTls,
  withProtocol,
  type EditorInputs,
  type FormField,
  type HostForm,
} from "./hostForm";

export interface HostEditorProps extends EditorInputs {
  onClose(): void;
}

type KeyReset = "idle" | "confirm" | "pending" | "done";

const PROTOCOLS: readonly Protocol[] = ["ssh", "ftp", "ftps"];
const AUTH_TYPES: readonly AuthType[] = ["password", "key", "agent", "interactive"];
// Protocol names and examples read the same in every language.
const PROTOCOL_NAMES: Readonly<Record<Protocol, string>> = { ssh: "SSH + SFTP", ftp: "FTP", ftps: "FTPS" };
const HOST_PLACEHOLDER = "server.example.com";
const ROUTE_PLACEHOLDER = "bastion, admin@10.0.0.5:2222";

export function HostEditor(props: HostEditorProps) {
  const t = useDictionary();
  const text = t.hostEditor;
  const hosts = useHostLibrary((state) => state.hosts);
  const folders = useHostLibrary((state) => state.folders);
  const editing = props.mode === "host" ? props.editingHost : null;
  const [form, setForm] = useState<HostForm>(() => initialForm(props));
  const [error, setError] = useState<string | null>(null);
  // The last alert shown keeps its room once it clears, so the fields under it do not move up
  // under the pointer (the next click would land in another field).
  const [alertRoom, setAlertRoom] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [keyReset, setKeyReset] = useState<KeyReset>("idle");
  const [notice, setNotice] = useState<string | null>(null);
  const hostRef = useRef<HTMLInputElement>(null);
  const fieldRefs = {
    host: hostRef,
    username: useRef<HTMLInputElement>(null),
    port: useRef<HTMLInputElement>(null),
    jump: useRef<HTMLSelectElement>(null),
  };
  const alertRef = useRef<HTMLParagraphElement>(null);
  const openGeneration = useRef(0);
  const submitter = useRef<"save" | "connect">("save");

  useEffect(() => {
    // A browse result that arrives after the form closed belongs to no form.
    openGeneration.current += 1;
    return () => {
      openGeneration.current += 1;
    };
  }, []);

  const busy = saving || keyReset === "pending";
  const paths = folderPaths(folders);
  const candidates = jumpCandidates(hosts, editing?.id ?? null);
  const selector = jumpSelectorValue(form, candidates);
  const hostMode = props.mode === "host";

  function change(update: (current: HostForm) => HostForm) {
    setForm(update);
    setError(null);
  }

  function fail(message: string, field: FormField | null) {
    setError(message);
    setAlertRoom(message);
    if (field === "jump") setForm((current) => ({ ...current, moreOpen: true }));
    requestAnimationFrame(() => (field ? fieldRefs[field].current : alertRef.current)?.focus());
  }

  async function submit(connect: boolean) {
    if (busy) return;
    const problem = validateForm(form, props.mode);
    if (problem) {
      fail(text[problem.message], problem.field);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      if (props.mode === "quick") {
        useTabStore.getState().openQuickConnectTab(quickConfig(form));
        props.onClose();
        return;
      }
      const saved = await useHostLibrary.getState().saveHost(savePayload(form, editing, folders));
      if (connect) useTabStore.getState().openHostTab(saved);
      props.onClose();
    } catch (failure) {
      fail(errorText(failure), null);
    } finally {
      setSaving(false);
    }
  }

  function onSubmit(event: FormEvent) {
    event.preventDefault();
    const connect = props.mode === "quick" || submitter.current === "connect";
    submitter.current = "save";
    void submit(connect);
  }

  async function browseKey() {
    const generation = openGeneration.current;
    try {
      const chosen = await openDialog({ title: text.pickKeyTitle, multiple: false, directory: false });
      if (generation !== openGeneration.current || typeof chosen !== "string") return;
      change((current) => ({ ...current, privateKeyPath: chosen }));
    } catch (failure) {
      if (generation === openGeneration.current) fail(errorText(failure), null);
    }
  }

  async function resetKey() {
    if (!editing) return;
    setKeyReset("pending");
    try {
      await backendApi.removeTrustedHostKey(`${editing.host}:${editing.port}`);
      setKeyReset("done");
      setNotice(text.resetTrustedKeyDone);
    } catch (failure) {
      setKeyReset("idle");
      fail(errorText(failure), null);
    }
  }

  const title = props.mode === "quick" ? text.quickTitle : editing ? text.editTitle : text.newTitle;
  const hasPassword = editing?.hasPassword === true;
  const hasPassphrase = editing?.hasPassphrase === true;
  const colors: { value: string; label: string }[] = ACCENT_COLORS.map((color) => ({
    value: color.value,
    label: text.colorNames[color.name],
  }));
  if (!colors.some((color) => color.value === form.colorTag)) colors.unshift({ value: form.colorTag, label: text.customColor });
  const moreSummary =
    form.jumpEnabled && form.protocol === "ssh" ? form.jumpText.trim() || text.jumpSection : (paths.get(form.folderId) ?? text.noFolder);

  return (
    <Modal
      title={title}
      onClose={props.onClose}
      canClose={!busy}
      initialFocus={hostRef}
      className="relative w-full max-w-[560px]"
      testId="host-editor"
    >
      {props.mode === "quick" ? <p className="px-5 text-[12px] text-kx-text-3">{text.quickDesc}</p> : null}
      <button
        type="button"
        className="kx-icon-btn absolute right-3 top-3"
        aria-label={text.close}
        title={text.close}
        disabled={busy}
        onClick={props.onClose}
        data-testid="host-editor-close"
      >
        <X size={15} aria-hidden="true" />
      </button>
      <form className="flex min-h-0 flex-col" onSubmit={onSubmit} noValidate>
        <fieldset disabled={busy} className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4">
          {error !== null ? (
            <p ref={alertRef} tabIndex={-1} role="alert" className="kx-alert" data-testid="host-editor-error">
              {error}
            </p>
          ) : alertRoom !== null ? (
            <p className="kx-alert invisible" aria-hidden="true" data-testid="host-editor-error-room">
              {alertRoom}
            </p>
          ) : null}

          <Section title={text.connectionSection}>
            <div className="kx-segmented self-start" role="group" aria-label={text.protocol}>
              {PROTOCOLS.map((protocol) => (
                <button
                  key={protocol}
                  type="button"
                  aria-pressed={form.protocol === protocol}
                  onClick={() => change((current) => withProtocol(current, protocol))}
                  data-testid={`host-editor-protocol-${protocol}`}
                >
                  {PROTOCOL_NAMES[protocol]}
                </button>
              ))}
            </div>
            <div className="grid grid-cols-[1fr_96px] gap-2">
              <Field label={text.hostname}>
                <input
                  ref={hostRef}
                  className="kx-field"
                  value={form.host}
                  placeholder={HOST_PLACEHOLDER}
                  autoComplete="off"
                  spellCheck={false}
                  onChange={(event) => change((current) => ({ ...current, host: event.target.value }))}
                  data-testid="host-editor-host"
                />
              </Field>
              <Field label={text.port}>
                <input
                  ref={fieldRefs.port}
                  className="kx-field"
                  inputMode="numeric"
                  value={form.port}
                  onChange={(event) => change((current) => ({ ...current, port: event.target.value }))}
                  data-testid="host-editor-port"
                />
              </Field>
            </div>
            <Field label={text.username}>
              <input
                ref={fieldRefs.username}
                className="kx-field"
                value={form.username}
                placeholder={text.usernamePlaceholder}
                autoComplete="off"
                spellCheck={false}
                onChange={(event) => change((current) => ({ ...current, username: event.target.value }))}
                data-testid="host-editor-username"
              />
            </Field>
            {form.protocol === "ftp" ? <p className="text-[12px] text-kx-amber-text">{text.plainFtpWarning}</p> : null}
            {form.protocol === "ftps" ? (
              <label className="flex items-center gap-2 text-[12.5px] text-kx-text-2">
                <input
                  type="checkbox"
                  checked={form.ftpsImplicit}
                  onChange={(event) => change((current) => withImplicitTls(current, event.target.checked))}
                  data-testid="host-editor-ftps-implicit"
                />
                {text.ftpsImplicit}
              </label>
            ) : null}
          </Section>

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
                stored={hostMode && hasPassword}
                clearing={form.clearPassword}
                placeholder={hostMode && hasPassword ? text.passwordSavedPlaceholder : text.passwordPlaceholder}
                clearingPlaceholder={text.passwordClearedNotice}
                clearLabel={text.clearSavedPassword}
                keepLabel={text.keepSavedSecret}
                storedLabel={text.secretStored}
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
                    <button type="button" className="kx-btn" onClick={() => void browseKey()} data-testid="host-editor-browse">
                      {text.browse}
                    </button>
                  </div>
                </Field>
                <SecretField
                  label={text.passphrase}
                  value={form.passphrase}
                  stored={hostMode && hasPassphrase}
                  clearing={form.clearPassphrase}
                  placeholder={hostMode && hasPassphrase ? text.passwordSavedPlaceholder : text.passphrasePlaceholder}
                  clearingPlaceholder={text.secretRemovedOnSave}
                  clearLabel={text.clearSavedPassphrase}
                  keepLabel={text.keepSavedSecret}
                  storedLabel={text.secretStored}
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

          {hostMode ? (
            <section className="flex flex-col gap-3 rounded-xl border border-kx-border-subtle p-3">
              <button
                type="button"
                className="flex items-center gap-2 text-left text-[12.5px] font-medium text-kx-text-1"
                aria-expanded={form.moreOpen}
                onClick={() => setForm((current) => ({ ...current, moreOpen: !current.moreOpen }))}
                data-testid="host-editor-more"
              >
                {form.moreOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                {text.extraSection}
                {!form.moreOpen ? <span className="min-w-0 truncate font-normal text-kx-text-3">{moreSummary}</span> : null}
              </button>
              {form.moreOpen ? (
                <div className="flex flex-col gap-3">
                  <Field label={text.displayLabel}>
                    <input
                      className="kx-field"
                      value={form.label}
                      placeholder={text.displayPlaceholder}
                      onChange={(event) => change((current) => ({ ...current, label: event.target.value }))}
                      data-testid="host-editor-label"
                    />
                  </Field>
                  <Field label={text.folder}>
                    <select
                      className="kx-select w-full"
                      value={form.folderId}
                      onChange={(event) => change((current) => ({ ...current, folderId: event.target.value }))}
                      data-testid="host-editor-folder"
                    >
                      <option value="">{text.noFolder}</option>
                      {folders.map((folder) => (
                        <option key={folder.id} value={folder.id}>
                          {paths.get(folder.id) ?? folder.name}
                        </option>
                      ))}
                    </select>
                  </Field>
                  <Field label={text.defaultDir}>
                    <input
                      className="kx-field"
                      value={form.defaultRemoteDir}
                      placeholder={text.defaultDirPlaceholder}
                      onChange={(event) => change((current) => ({ ...current, defaultRemoteDir: event.target.value }))}
                      data-testid="host-editor-remote-dir"
                    />
                  </Field>
                  <div className="flex flex-col gap-1.5">
                    <span className="text-[12px] text-kx-text-2">{text.colorAccent}</span>
                    <div className="flex gap-2" role="radiogroup" aria-label={text.colorAccent}>
                      {colors.map((color) => (
                        <button
                          key={color.value}
                          type="button"
                          role="radio"
                          aria-checked={form.colorTag === color.value}
                          aria-label={color.label}
                          title={color.label}
                          className={`h-6 w-6 rounded-full border-2${form.colorTag === color.value ? " border-white" : " border-transparent"}`}
                          style={{ background: color.value }}
                          onClick={() => change((current) => ({ ...current, colorTag: color.value }))}
                          data-testid="host-editor-color"
                        />
                      ))}
                    </div>
                  </div>
                  {form.protocol === "ssh" ? (
                    <JumpRoute
                      form={form}
                      selector={selector}
                      candidates={candidates}
                      selectRef={fieldRefs.jump}
                      onChange={change}
                    />
                  ) : null}
                  {editing && editing.protocol === "ssh" && form.protocol === "ssh" ? (
                    <div className="flex flex-col gap-2" data-testid="host-editor-key-reset">
                      {keyReset === "confirm" ? (
                        <>
                          <p className="text-[12px] text-kx-text-2">{text.resetTrustedKeyExplanation(addressLabel(editing))}</p>
                          <div className="flex gap-2">
                            <button type="button" className="kx-btn" onClick={() => void resetKey()} data-testid="host-editor-key-reset-confirm">
                              {text.resetTrustedKeyConfirm}
                            </button>
                            <button type="button" className="kx-btn" onClick={() => setKeyReset("idle")}>
                              {text.cancel}
                            </button>
                          </div>
                        </>
                      ) : keyReset === "done" ? null : (
                        <button type="button" className="kx-btn self-start" onClick={() => setKeyReset("confirm")}>
                          {text.resetTrustedKey}
                        </button>
                      )}
                      {notice !== null ? (
                        <p role="status" className="text-[12px] text-kx-emerald-text">
                          {notice}
                        </p>
                      ) : null}
                    </div>
                  ) : null}
                </div>
              ) : null}
            </section>
          ) : null}
          {hostMode ? <p className="text-[11.5px] text-kx-text-3">{text.secretsStoredLocally}</p> : null}
        </fieldset>
        <div className="kx-dialog-footer">
          <button type="button" className="kx-btn" disabled={busy} onClick={props.onClose} data-testid="host-editor-cancel">
            {text.cancel}
          </button>
          {hostMode ? (
            <button
              type="submit"
              className="kx-btn"
              disabled={busy}
              onClick={() => (submitter.current = "save")}
              data-testid="host-editor-save"
            >
              {saving ? text.saving : text.saveOnly}
            </button>
          ) : null}
          <button
            type="submit"
            className="kx-btn kx-btn-primary"
            disabled={busy}
            onClick={() => (submitter.current = "connect")}
            data-testid="host-editor-connect"
          >
            {hostMode ? text.saveAndConnect : text.connectNow}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h3 className="text-[11.5px] font-medium uppercase tracking-wide text-kx-text-3">{title}</h3>
      {children}
    </section>
  );
}

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1.5 text-[12px] text-kx-text-2">
      {label}
      {children}
    </label>
  );
}

interface SecretFieldProps {
  label: string;
  value: string;
  stored: boolean;
  clearing: boolean;
  placeholder: string;
  clearingPlaceholder: string;
  clearLabel: string;
  keepLabel: string;
  storedLabel: string;
  onChange(value: string): void;
  onToggleClear(): void;
  testId: string;
}

function SecretField(props: SecretFieldProps) {
  return (
    <label className="flex min-w-0 flex-col gap-1.5 text-[12px] text-kx-text-2">
      <span className="flex items-center gap-2">
        {props.label}
        {props.stored && !props.clearing ? (
          <span className="rounded-md bg-kx-emerald-bg px-1.5 text-[11px] text-kx-emerald-text" data-testid={`${props.testId}-stored`}>
            {props.storedLabel}
          </span>
        ) : null}
      </span>
      <div className="flex gap-2">
        <input
          type="password"
          className="kx-field"
          value={props.value}
          maxLength={SECRET_MAX_CHARS}
          autoComplete="new-password"
          spellCheck={false}
          placeholder={props.clearing ? props.clearingPlaceholder : props.placeholder}
          onChange={(event) => props.onChange(event.target.value)}
          data-testid={props.testId}
        />
        {props.stored ? (
          <button type="button" className="kx-btn shrink-0" onClick={props.onToggleClear} data-testid={`${props.testId}-clear`}>
            {props.clearing ? props.keepLabel : props.clearLabel}
          </button>
        ) : null}
      </div>
    </label>
  );
}

interface JumpRouteProps {
  form: HostForm;
  selector: string;
  candidates: readonly HostEntry[];
  selectRef: RefObject<HTMLSelectElement>;
  onChange(update: (current: HostForm) => HostForm): void;
}

function JumpRoute({ form, selector, candidates, selectRef, onChange }: JumpRouteProps) {
  const text = useDictionary().hostEditor;
  if (!form.jumpEnabled) {
    return (
      <button
        type="button"
        className="kx-btn self-start"
        onClick={() => onChange((current) => ({ ...current, jumpEnabled: true }))}
        data-testid="host-editor-add-jump"
      >
        {text.addJump}
      </button>
    );
  }
  const chosen = candidates.find((host) => host.id === selector);
  return (
    <div className="flex flex-col gap-2">
      <label className="flex flex-col gap-1.5 text-[12px] text-kx-text-2">
        {text.jumpSection}
        <select
          ref={selectRef}
          required
          className="kx-select w-full"
          value={selector}
          onChange={(event) => {
            const value = event.target.value;
            const candidate = candidates.find((host) => host.id === value);
            onChange((current) =>
              candidate ? { ...current, jumpText: candidate.label, customRoute: false } : { ...current, customRoute: true },
            );
          }}
          data-testid="host-editor-jump"
        >
          <option value="" disabled>
            {text.selectJump}
          </option>
          {candidates.map((host) => (
            <option key={host.id} value={host.id}>
              {`${host.label} · ${addressLabel(host)}`}
            </option>
          ))}
          <option value="custom">{text.manualJump}</option>
        </select>
      </label>
      {selector === "custom" ? (
        <label className="flex flex-col gap-1.5 text-[12px] text-kx-text-2">
          {text.proxyJump}
          <input
            className="kx-field"
            value={form.jumpText}
            maxLength={ROUTE_MAX_CHARS}
            placeholder={ROUTE_PLACEHOLDER}
            spellCheck={false}
            onChange={(event) => onChange((current) => ({ ...current, jumpText: event.target.value }))}
            data-testid="host-editor-proxy-jump"
          />
          <span className="text-[11.5px] text-kx-text-3">{text.proxyJumpHint}</span>
          <span className="text-[11.5px] text-kx-text-3" data-testid="host-editor-route-limits">
            {text.routeLimits}
          </span>
        </label>
      ) : null}
      {chosen ? (
        <p className="flex items-center gap-1.5 text-[12px] text-kx-text-2" data-testid="host-editor-route-chip">
          <span className="rounded-md bg-kx-subtle px-1.5">{chosen.label}</span>
          <ArrowRight size={12} aria-hidden="true" />
          <span className="rounded-md bg-kx-subtle px-1.5">{form.host.trim() || text.routeTarget}</span>
        </p>
      ) : null}
      <button
        type="button"
        className="kx-text-btn self-start"
        onClick={() => onChange((current) => ({ ...current, jumpEnabled: false, customRoute: false, jumpText: "" }))}
        data-testid="host-editor-remove-jump"
      >
        {text.removeJump}
      </button>
    </div>
  );
}
