// The host editor's folded "more" section: display label, folder, default remote folder and colour
// accent, then what the editor adds below them (the route, the trusted key reset). Folded, its
// header sums up the route or the folder.

import { ChevronDown, ChevronRight } from "lucide-react";
import type { ReactNode } from "react";
import type { FolderEntry } from "../bridge";
import { Field } from "../components/Field";
import { folderPaths } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";
import { ACCENT_COLORS, type HostForm } from "./hostForm";

interface MoreSectionProps {
  form: HostForm;
  folders: readonly FolderEntry[];
  change(update: (current: HostForm) => HostForm): void;
  onToggle(): void;
  children: ReactNode;
}

export function MoreSection({ form, folders, change, onToggle, children }: MoreSectionProps) {
  const text = useDictionary().hostEditor;
  const paths = folderPaths(folders);
  const colors: { value: string; label: string }[] = ACCENT_COLORS.map((color) => ({
    value: color.value,
    label: text.colorNames[color.name],
  }));
  if (!colors.some((color) => color.value === form.colorTag)) colors.unshift({ value: form.colorTag, label: text.customColor });
  const moreSummary =
    form.jumpEnabled && form.protocol === "ssh" ? form.jumpText.trim() || text.jumpSection : (paths.get(form.folderId) ?? text.noFolder);

  return (
    <section className="flex flex-col gap-3 rounded-xl border border-kx-border-subtle p-3">
      <button
        type="button"
        className="flex items-center gap-2 text-left text-[12.5px] font-medium text-kx-text-1"
        aria-expanded={form.moreOpen}
        onClick={onToggle}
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
          {children}
        </div>
      ) : null}
    </section>
  );
}
