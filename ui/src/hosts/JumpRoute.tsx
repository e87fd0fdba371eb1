// The host editor's route: no jump host, a saved host to jump through, or a route written by hand
// (bastion, admin@10.0.0.5:2222), with a chip showing the jump host and the target.

import { ArrowRight } from "lucide-react";
import type { RefObject } from "react";
import type { HostEntry } from "../bridge";
import { addressLabel } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";
import { ROUTE_MAX_CHARS, type HostForm } from "./hostForm";

const ROUTE_PLACEHOLDER = "bastion, admin@10.0.0.5:2222";

interface JumpRouteProps {
  form: HostForm;
  selector: string;
  candidates: readonly HostEntry[];
  selectRef: RefObject<HTMLSelectElement>;
  onChange(update: (current: HostForm) => HostForm): void;
}

export function JumpRoute({ form, selector, candidates, selectRef, onChange }: JumpRouteProps) {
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
