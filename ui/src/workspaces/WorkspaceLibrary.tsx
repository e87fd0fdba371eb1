// The workspace library dialog: the saved workspaces, how each one's profiles match this device's
// hosts, and the actions on them (open as a tab, export, import, build from hosts, save the
// current tab, remove). Files go through the backend's native dialogs.

import { useEffect, useMemo, useRef, useState } from "react";
import { backendApi, type HostEntry } from "../bridge";
import { errorText } from "../bridge/errors";
import { Modal } from "../components/Modal";
import { addressLabel } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import type { Tab } from "../models/tabModel";
import { newId } from "../models/paneTree";
import {
  buildWorkspaceFromHosts,
  captureWorkspaceFromTab,
  exportedWorkspaceText,
  loadWorkspaceLibrary,
  MAX_REMOTE_DIR_CHARS,
  MAX_WORKSPACE_NAME_CHARS,
  MAX_WORKSPACE_PANES,
  readWorkspaceText,
  resolveWorkspace,
  saveWorkspaceLibrary,
  workspaceReady,
  workspaceToTab,
  type ResolutionRecord,
  type WorkspaceDocument,
  type WorkspaceEntry,
  type WorkspaceProfile,
} from "./workspaceDocument";

export interface WorkspaceLibraryProps {
  visible: boolean;
  onClose(): void;
  onAddProfile(profile: WorkspaceProfile): void;
}

type Form =
  | { kind: "new"; name: string; chosen: string[]; remoteDir: string }
  | { kind: "capture"; name: string; workspace: WorkspaceDocument; replaceId: string | null };

interface Message {
  text: string;
  error: boolean;
}

/** A failure as the dialog shows it: our own checks with their type name, backend texts as they are. */
function failureText(error: unknown): string {
  return error instanceof Error ? String(error) : errorText(error);
}

function countProfiles(workspace: WorkspaceDocument): number {
  return resolveWorkspace(workspace, []).length;
}

function routeSteps(profile: WorkspaceProfile): string[] {
  const route = profile.proxyJump?.trim() ?? "";
  if (route === "" || route.toLowerCase() === "none") return [];
  return route.split(",").map((part) => part.trim());
}

export function WorkspaceLibrary({ visible, onClose, onAddProfile }: WorkspaceLibraryProps) {
  const t = useDictionary();
  const text = t.projectWorkspace;
  const hosts = useHostLibrary((store) => store.hosts);
  const activeTab = useTabStore((store) => store.tabs.find((tab) => tab.id === store.activeTabId) ?? null);
  const dockedFileTabs = useTabStore((store) => store.dockedFileTabs);
  const closeRef = useRef<HTMLButtonElement>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  const [initial] = useState(() => {
    try {
      return { entries: loadWorkspaceLibrary(), error: null as string | null };
    } catch (error) {
      return { entries: [] as WorkspaceEntry[], error: failureText(error) };
    }
  });
  const [entries, setEntries] = useState<WorkspaceEntry[]>(initial.entries);
  const loadFailed = initial.error !== null;
  const [selectedId, setSelectedId] = useState<string | null>(initial.entries[0]?.id ?? null);
  const [form, setForm] = useState<Form | null>(null);
  const [message, setMessage] = useState<Message | null>(
    initial.error !== null ? { text: `${text.libraryError} ${initial.error}`, error: true } : null,
  );
  const [busy, setBusy] = useState<"importing" | "exporting" | null>(null);
  const [confirmingRemove, setConfirmingRemove] = useState(false);

  const selected = entries.find((entry) => entry.id === selectedId) ?? null;
  const records = useMemo(() => (selected ? resolveWorkspace(selected.workspace, hosts) : []), [selected, hosts]);
  const sshHosts = hosts.filter((host) => host.protocol === "ssh");
  const canCapture = activeTab !== null && activeTab.kind === "ssh" && activeTab.hostId !== undefined;

  const formKind = form?.kind;
  useEffect(() => {
    if (formKind !== undefined) nameRef.current?.focus();
  }, [formKind]);

  /** Writes the library; on failure the shown list stays as it was. */
  function commit(next: WorkspaceEntry[], select: string | null): boolean {
    try {
      saveWorkspaceLibrary(next);
    } catch (error) {
      setMessage({ text: failureText(error), error: true });
      return false;
    }
    setEntries(next);
    setSelectedId(select);
    return true;
  }

  function begin() {
    setMessage(null);
    setConfirmingRemove(false);
  }

  function openSelected() {
    begin();
    if (!selected) return;
    try {
      useTabStore.getState().openProjectWorkspace(workspaceToTab(selected, hosts));
      onClose();
    } catch (error) {
      setMessage({ text: failureText(error), error: true });
    }
  }

  async function exportSelected() {
    begin();
    if (!selected) return;
    setBusy("exporting");
    try {
      const saved = await backendApi.saveWorkspaceFile(selected.workspace.name, exportedWorkspaceText(selected.workspace));
      if (saved) setMessage({ text: text.exported, error: false });
    } catch (error) {
      setMessage({ text: failureText(error), error: true });
    } finally {
      setBusy(null);
    }
  }

  async function importFile() {
    begin();
    setBusy("importing");
    try {
      const picked = await backendApi.pickWorkspaceFile();
      if (picked === null) return;
      const workspace = readWorkspaceText(picked);
      const same = JSON.stringify(workspace);
      const existing = entries.find((entry) => JSON.stringify(entry.workspace) === same);
      if (existing) {
        setSelectedId(existing.id);
        setForm(null);
        return;
      }
      const entry = { id: newId(), workspace };
      if (commit([entry, ...entries], entry.id)) setForm(null);
    } catch (error) {
      setMessage({ text: failureText(error), error: true });
    } finally {
      setBusy(null);
    }
  }

  function fileViewOf(tab: Tab): Tab {
    if (tab.selectedFileTabId === undefined) return tab;
    return dockedFileTabs.find((docked) => docked.id === tab.selectedFileTabId) ?? tab;
  }

  function startCapture() {
    begin();
    if (!activeTab) return;
    try {
      const workspace = captureWorkspaceFromTab(activeTab.title, activeTab, hosts, fileViewOf(activeTab));
      const source = activeTab.projectWorkspaceId;
      const replaceId = source !== undefined && entries.some((entry) => entry.id === source) ? source : null;
      setForm({ kind: "capture", name: workspace.name, workspace, replaceId });
    } catch {
      setMessage({ text: text.invalidCapture, error: true });
    }
  }

  function saveForm() {
    begin();
    if (!form) return;
    try {
      if (form.kind === "new") {
        const chosen = form.chosen
          .map((id) => sshHosts.find((host) => host.id === id))
          .filter((host): host is HostEntry => host !== undefined);
        const dir = form.remoteDir.trim();
        const workspace = buildWorkspaceFromHosts(form.name.trim(), chosen, dir === "" ? null : dir, hosts);
        const entry = { id: newId(), workspace };
        if (commit([entry, ...entries], entry.id)) setForm(null);
        return;
      }
      const workspace = readWorkspaceText(JSON.stringify({ ...form.workspace, name: form.name.trim() }));
      if (form.replaceId !== null) {
        const id = form.replaceId;
        if (commit(entries.map((entry) => (entry.id === id ? { id, workspace } : entry)), id)) setForm(null);
      } else {
        const entry = { id: newId(), workspace };
        if (commit([entry, ...entries], entry.id)) setForm(null);
      }
    } catch (error) {
      setMessage({ text: failureText(error), error: true });
    }
  }

  function removeSelected() {
    begin();
    if (!selected) return;
    if (commit(entries.filter((entry) => entry.id !== selected.id), null)) setConfirmingRemove(false);
  }

  const disabled = busy !== null;
  const formValid =
    form !== null && form.name.trim() !== "" && (form.kind === "capture" || form.chosen.some((id) => sshHosts.some((h) => h.id === id)));

  function toggleHost(id: string) {
    if (!form || form.kind !== "new") return;
    const chosen = form.chosen.includes(id) ? form.chosen.filter((c) => c !== id) : [...form.chosen, id];
    setForm({ ...form, chosen });
  }

  function recordCard(record: ResolutionRecord, index: number) {
    const p = record.profile;
    const steps = [text.fromLocal, ...routeSteps(p), `${p.username}@${p.host}:${p.port}`];
    return (
      <li key={index} className="kx-card px-3 py-2" data-testid="workspace-record" data-linked={record.match ? "true" : "false"}>
        <div className="flex items-center justify-between gap-2">
          <span className="truncate text-[13px] font-medium">
            {p.label}
            {record.jumpAlias ? <span className="ml-2 text-xs text-kx-text-3">{text.jumpHost}</span> : null}
          </span>
          {record.conflict ? (
            <span className="text-xs text-kx-rose-text">{text.aliasConflict(record.conflict.alias || p.label)}</span>
          ) : record.match ? (
            <span className="text-xs text-kx-text-2">{text.ready}</span>
          ) : (
            <button type="button" className="kx-btn" disabled={disabled} onClick={() => onAddProfile(p)} data-testid="workspace-add-profile">
              {text.addProfile}
            </button>
          )}
        </div>
        <div className="mt-1 truncate text-xs text-kx-text-3">{steps.join(" → ")}</div>
      </li>
    );
  }

  function detail() {
    if (form) return formView(form);
    if (entries.length === 0) return <p className="text-[13px] text-kx-text-2">{text.emptyHint}</p>;
    if (!selected) return <p className="text-[13px] text-kx-text-2">{text.noSelection}</p>;
    const ws = selected.workspace;
    const ready = workspaceReady(records);
    return (
      <div className="flex min-h-0 flex-col gap-3" data-testid="workspace-detail">
        <div>
          <h3 className="text-[15px] font-semibold">{ws.name}</h3>
          <p className="text-xs text-kx-text-2">
            {text.mode[ws.viewMode]}
            {ws.remoteDir ? ` · ${ws.remoteDir}` : ""}
          </p>
        </div>
        <ul className="flex flex-col gap-2">{records.map(recordCard)}</ul>
        <p className="text-xs text-kx-text-3">{text.credentials}</p>
        {confirmingRemove ? (
          <div role="alertdialog" aria-label={text.confirmRemove} className="flex items-center gap-2">
            <span className="text-[13px]">{text.confirmRemove}</span>
            <button type="button" className="kx-btn" onClick={removeSelected} data-testid="workspace-remove-confirm">
              {text.remove}
            </button>
            <button type="button" className="kx-btn" onClick={() => setConfirmingRemove(false)}>
              {text.cancel}
            </button>
          </div>
        ) : null}
        <div className="flex flex-wrap items-center gap-2">
          <button type="button" className="kx-btn" disabled={disabled} onClick={() => (begin(), setConfirmingRemove(true))} data-testid="workspace-remove">
            {text.remove}
          </button>
          <span className="flex-1" />
          <button type="button" className="kx-btn" disabled={disabled} onClick={() => void exportSelected()} data-testid="workspace-export">
            {busy === "exporting" ? text.exporting : text.export}
          </button>
          <button
            type="button"
            className="kx-btn kx-btn-primary"
            disabled={disabled || !ready}
            title={ready ? undefined : text.missing}
            onClick={openSelected}
            data-testid="workspace-open"
          >
            {text.open}
          </button>
        </div>
      </div>
    );
  }

  function formView(current: Form) {
    return (
      <form
        className="flex min-h-0 flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          if (formValid) saveForm();
        }}
        data-testid="workspace-form"
      >
        <label className="flex flex-col gap-1 text-[13px]">
          {text.name}
          <input
            ref={nameRef}
            className="kx-field"
            value={current.name}
            maxLength={MAX_WORKSPACE_NAME_CHARS}
            placeholder={text.namePlaceholder}
            onChange={(event) => setForm({ ...current, name: event.target.value })}
            data-testid="workspace-name"
          />
        </label>
        {current.kind === "new" ? (
          <>
            <fieldset className="flex flex-col gap-1">
              <legend className="text-[13px] font-medium">{text.selectHosts}</legend>
              <p className="text-xs text-kx-text-3">
                {sshHosts.length === 0 ? text.noHosts : `${text.firstHost} ${text.maxHosts(MAX_WORKSPACE_PANES)}`}
              </p>
              <ul className="flex max-h-56 flex-col gap-1 overflow-auto">
                {sshHosts.map((host) => {
                  const checked = current.chosen.includes(host.id);
                  const first = current.chosen.find((id) => sshHosts.some((h) => h.id === id)) === host.id;
                  return (
                    <li key={host.id}>
                      <label className="flex items-center gap-2 text-[13px]">
                        <input
                          type="checkbox"
                          checked={checked}
                          disabled={!checked && current.chosen.length >= MAX_WORKSPACE_PANES}
                          onChange={() => toggleHost(host.id)}
                          data-testid="workspace-host-choice"
                          data-host-label={host.label}
                        />
                        <span className="truncate">{host.label}</span>
                        <span className="truncate text-xs text-kx-text-3">{addressLabel(host)}</span>
                        {checked && first ? <span className="text-xs text-kx-text-2">{text.fileHost}</span> : null}
                      </label>
                    </li>
                  );
                })}
              </ul>
            </fieldset>
            <label className="flex flex-col gap-1 text-[13px]">
              {text.remoteDir}
              <input
                className="kx-field"
                value={current.remoteDir}
                maxLength={MAX_REMOTE_DIR_CHARS}
                placeholder="/var/log"
                onChange={(event) => setForm({ ...current, remoteDir: event.target.value })}
                data-testid="workspace-remote-dir"
              />
              <span className="text-xs text-kx-text-3">{text.remoteDirHint}</span>
            </label>
          </>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="kx-btn" onClick={() => (begin(), setForm(null))}>
            {text.cancel}
          </button>
          <button type="submit" className="kx-btn kx-btn-primary" disabled={!formValid} data-testid="workspace-save">
            {text.save}
          </button>
        </div>
      </form>
    );
  }

  return (
    <div hidden={!visible} data-testid="workspace-library-host">
      <Modal
        title={text.title}
        onClose={onClose}
        canClose={!disabled}
        initialFocus={closeRef}
        className="flex h-[min(640px,90vh)] w-full max-w-[860px] flex-col"
        testId="workspace-library"
      >
        <div className="flex items-center gap-2 px-5 pb-2">
          <button
            type="button"
            className="kx-btn"
            disabled={disabled || loadFailed}
            onClick={() => (begin(), setForm({ kind: "new", name: "", chosen: [], remoteDir: "" }))}
            data-testid="workspace-new"
          >
            {text.new}
          </button>
          {/* Not `disabled` for a tab it cannot save: a disabled button shows no tooltip and takes no
              click, so the user would never learn why. A click says it in the message line. */}
          <button
            type="button"
            className="kx-btn"
            disabled={disabled || loadFailed}
            aria-disabled={canCapture ? undefined : true}
            title={canCapture ? undefined : text.captureHint}
            onClick={canCapture ? startCapture : () => setMessage({ text: text.captureHint, error: false })}
            data-testid="workspace-capture"
          >
            {text.capture}
          </button>
          <button type="button" className="kx-btn" disabled={disabled || loadFailed} onClick={() => void importFile()} data-testid="workspace-import">
            {busy === "importing" ? text.importing : text.import}
          </button>
          <span className="flex-1" />
          <button ref={closeRef} type="button" className="kx-btn" disabled={disabled} onClick={onClose} data-testid="workspace-close">
            {text.close}
          </button>
        </div>
        {message ? (
          <p
            role={message.error ? "alert" : "status"}
            className={message.error ? "kx-alert mx-5 break-words" : "mx-5 text-[13px] text-kx-text-2"}
            data-testid="workspace-message"
          >
            {message.text}
          </p>
        ) : null}
        <div className="flex min-h-0 flex-1 gap-4 px-5 py-3">
          <ul className="flex w-56 shrink-0 flex-col gap-1 overflow-auto" aria-label={text.title} data-testid="workspace-list">
            {entries.length === 0 ? <li className="text-[13px] text-kx-text-3">{text.empty}</li> : null}
            {entries.map((entry) => (
              <li key={entry.id}>
                <button
                  type="button"
                  className="kx-btn w-full justify-between"
                  aria-pressed={entry.id === selectedId}
                  onClick={() => (begin(), setForm(null), setSelectedId(entry.id))}
                  data-testid="workspace-entry"
                >
                  <span className="truncate">{entry.workspace.name}</span>
                  <span className="text-xs text-kx-text-3">{text.hostsCount(countProfiles(entry.workspace))}</span>
                </button>
              </li>
            ))}
          </ul>
          <div className="min-h-0 min-w-0 flex-1 overflow-auto">{detail()}</div>
        </div>
      </Modal>
    </div>
  );
}

export default WorkspaceLibrary;
