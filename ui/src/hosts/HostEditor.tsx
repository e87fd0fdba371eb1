// One form for a new host, an edited host and a quick connection. Host modes save through the
// host library (and may open the host at once); quick mode hands a configuration to the tab store
// and saves nothing. Stored secrets are never sent to the page: the form only knows that one is
// stored, and can keep, replace or clear it.

import { X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { backendApi, errorText, openDialog } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { AuthSection } from "./AuthSection";
import { ConnectionSection } from "./ConnectionSection";
import {
  initialForm,
  jumpCandidates,
  jumpSelectorValue,
  quickConfig,
  savePayload,
  validateForm,
  type EditorInputs,
  type FormField,
  type HostForm,
} from "./hostForm";
import { JumpRoute } from "./JumpRoute";
import { MoreSection } from "./MoreSection";
import { TrustedKeyReset, type KeyReset } from "./TrustedKeyReset";

export interface HostEditorProps extends EditorInputs {
  onClose(): void;
}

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

          <ConnectionSection
            form={form}
            refs={{ host: hostRef, port: fieldRefs.port, username: fieldRefs.username }}
            change={change}
          />
          <AuthSection form={form} stored={editing} change={change} onBrowseKey={() => void browseKey()} />

          {hostMode ? (
            <MoreSection
              form={form}
              folders={folders}
              change={change}
              onToggle={() => setForm((current) => ({ ...current, moreOpen: !current.moreOpen }))}
            >
              {form.protocol === "ssh" ? (
                <JumpRoute form={form} selector={selector} candidates={candidates} selectRef={fieldRefs.jump} onChange={change} />
              ) : null}
              {editing && editing.protocol === "ssh" && form.protocol === "ssh" ? (
                <TrustedKeyReset
                  host={editing}
                  state={keyReset}
                  notice={notice}
                  onAsk={() => setKeyReset("confirm")}
                  onCancel={() => setKeyReset("idle")}
                  onConfirm={() => void resetKey()}
                />
              ) : null}
            </MoreSection>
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
